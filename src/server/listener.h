// The one listening socket every event loop accepts from: dual-stack on all local addresses
// (IPv4 alone where the host has no IPv6), with TCP_NODELAY and a bounded send buffer for
// the sockets it accepts.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "server/http1/request_pool.h"

namespace chirp::server {

// The send buffer every accepted socket has (SO_SNDBUF; the kernel doubles it for its own
// bookkeeping), in place of the kernel's, which grows to megabytes for a client that does not
// read: with thousands of such clients that is the process's memory, charged to its cgroup.
// Two parts of held answers (kHeldOutputBound): one the client is taking, the next queued.
// chirp's answers are small; a larger one goes out as the client takes it.
inline constexpr int kSendBufferBytes = 2 * kHeldOutputBound;

// Binds and listens on `port`, blocking for io_uring, whose accept waits on a blocking socket
// and fails at once on a non-blocking one, or non-blocking for epoll; the descriptor goes to
// `listener`, the caller's to close. A port that is taken is tried again for a moment before
// the failure is returned, named after `address`.
base::ErrorPtr Listen(std::string_view address, std::uint16_t port, bool non_blocking, int& listener);

}  // namespace chirp::server

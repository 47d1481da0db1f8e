// The one listening socket every event loop accepts from: dual-stack on all local addresses
// (IPv4 alone where the host has no IPv6), with TCP_NODELAY for the sockets it accepts.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace chirp::server {

// Binds and listens on `port`, blocking for io_uring, whose accept waits on a blocking socket
// and fails at once on a non-blocking one, or non-blocking for epoll; the descriptor goes to
// `listener`, the caller's to close. A port that is taken is tried again for a moment before
// the failure is returned, named after `address`.
base::ErrorPtr Listen(std::string_view address, std::uint16_t port, bool non_blocking, int& listener);

}  // namespace chirp::server

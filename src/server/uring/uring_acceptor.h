// The io_uring back end's accepting: each loop keeps one accept entry of its own on the one
// listening socket, which stays blocking so that the ring waits for a connection itself, and
// serves what it takes on that loop. After a failure the wait is a timeout entry.
#pragma once

#include <liburing.h>

#include <boost/asio/ip/tcp.hpp>

#include "server/loop_accepting.h"

namespace chirp::server {

class UringLoop;

class UringAcceptor {
 public:
  UringAcceptor(UringLoop& loop, int listener, AcceptBackoff& backoff, ServingEnd& end)
      : loop_(loop), listener_(listener), accepting_(backoff, end) {}
  UringAcceptor(const UringAcceptor&) = delete;
  UringAcceptor& operator=(const UringAcceptor&) = delete;

  // Queues the next accept.
  void Arm();
  void OnAccepted(int result);

 private:
  void ArmRetry(long delay_ms);

  UringLoop& loop_;
  int listener_;
  LoopAccepting accepting_;
  boost::asio::ip::tcp::endpoint accepted_peer_;
  socklen_t accepted_length_ = 0;
  __kernel_timespec retry_wait_{};
};

}  // namespace chirp::server

// The io_uring back end's accepting: each loop keeps one multishot accept of its own armed on
// the one listening socket, which stays blocking so that the ring waits for connections
// itself, and serves what it takes on that loop. After a failure the wait is a timeout entry.
#pragma once

#include <liburing.h>

#include "server/loop_accepting.h"

namespace chirp::server {

class UringLoop;

class UringAcceptor {
 public:
  UringAcceptor(UringLoop& loop, int listener, AcceptBackoff& backoff, ServingEnd& end)
      : loop_(loop), listener_(listener), accepting_(backoff, end) {}
  UringAcceptor(const UringAcceptor&) = delete;
  UringAcceptor& operator=(const UringAcceptor&) = delete;

  // Arms the multishot accept.
  void Arm();
  // A completion of the accept, with its result and flags.
  void OnAccepted(int result, unsigned flags);

 private:
  void ArmRetry(long delay_ms);

  UringLoop& loop_;
  int listener_;
  LoopAccepting accepting_;
  __kernel_timespec retry_wait_{};
};

}  // namespace chirp::server

// The io_uring back end's accepting: each loop keeps one multishot accept of its own armed on
// the one listening socket, which stays blocking so that the ring waits for connections
// itself, and serves what it takes on that loop. After a failure the wait is a timeout entry.
//
// Where several loops share the socket, a loop that took connections cancels its accept and
// arms it again. The kernel wakes the first accept waiting on the socket, and an armed
// multishot accept stays first: left armed, one or two loops of eight took every connection
// while the others idled (82,000 requests/s from 400 clients where epoll's loops served
// 214,000). Armed again, it waits behind the other loops' accepts.
#pragma once

#include <liburing.h>

#include "server/loop_accepting.h"

namespace chirp::server {

class UringLoop;

class UringAcceptor {
 public:
  // `shared`: other loops accept from the same socket.
  UringAcceptor(UringLoop& loop, int listener, AcceptBackoff& backoff, ServingEnd& end, bool shared)
      : loop_(loop), listener_(listener), accepting_(backoff, end), shared_(shared) {}
  UringAcceptor(const UringAcceptor&) = delete;
  UringAcceptor& operator=(const UringAcceptor&) = delete;

  // Arms the multishot accept.
  void Arm();
  // A completion of the accept, with its result and flags.
  void OnAccepted(int result, unsigned flags);

 private:
  void ArmRetry(long delay_ms);
  // Cancels the armed accept so that it is armed again behind the other loops' (once).
  void GiveWay();

  UringLoop& loop_;
  int listener_;
  LoopAccepting accepting_;
  const bool shared_;
  bool giving_way_ = false;  // the cancel is on its way
  __kernel_timespec retry_wait_{};
};

}  // namespace chirp::server

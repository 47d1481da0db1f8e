// The io_uring back end's accepting: each loop keeps single accepts of its own armed on the
// one listening socket, which stays blocking so that the ring waits for connections itself,
// and serves what they take on that loop. After a failure the wait is a timeout entry.
//
// An accept goes to the kernel with the turn's other submissions and is tried there at once:
// under a steady stream of connections one is mostly waiting in the queue by then, and the
// accept takes it without a wake-up of the loop of its own. (A multishot accept takes each
// connection as it comes, with a wake-up each, and has one room for all the peers' addresses,
// so each connection would cost a getpeername call too: more CPU for clients that connect
// for each request.) How many accepts follow one that opened a connection is AcceptArming's
// choice: more when connections are queued behind it, up to kMostArmed, so a burst is taken in
// a few turns rather than one connection a turn; a quiet loop keeps one.
//
// The kernel gives a connection to the accept that has waited longest, and an accept armed
// again waits behind all the others, so loops that share the socket take its connections in
// turn.
#pragma once

#include <liburing.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>

#include "server/loop_accepting.h"
#include "server/uring/accept_arming.h"

namespace chirp::server {

class UringLoop;

class UringAcceptor {
 public:
  // One accept, with its room for the peer's address; its completions are tagged with it.
  struct Accept {
    UringAcceptor* acceptor;
    bool armed = false;
    socklen_t length = 0;
    sockaddr_storage peer{};
  };

  static constexpr std::size_t kMostArmed = 64;

  UringAcceptor(UringLoop& loop, int listener, AcceptBackoff& backoff, ServingEnd& end);
  UringAcceptor(const UringAcceptor&) = delete;
  UringAcceptor& operator=(const UringAcceptor&) = delete;

  // Arms one accept when none is (at the start, and after the pause that follows a failure).
  void Arm();
  // A completion of `accept`, with its result and flags.
  void OnAccepted(Accept& accept, int result, unsigned flags);

 private:
  void ArmOne(Accept& accept);
  void ArmAnother();  // an accept not armed, if there is one
  void ArmRetry(long delay_ms);

  UringLoop& loop_;
  int listener_;
  LoopAccepting accepting_;
  AcceptArming arming_{kMostArmed};
  std::size_t armed_ = 0;
  bool retry_armed_ = false;  // the pause after a failure is under way
  __kernel_timespec retry_wait_{};
  std::array<Accept, kMostArmed> accepts_;
};

}  // namespace chirp::server

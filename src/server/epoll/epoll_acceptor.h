// The epoll back end's accepting: each event loop accepts for itself from the one listening
// socket, which every loop watches in its readiness set with EPOLLEXCLUSIVE, so a new
// connection wakes one loop (or a few), not all, and is served by the loop that took it
// without being handed over.
// A pause after a failed accept is the loop's wait limit, not a timer of its own.
#pragma once

#include <chrono>
#include <cstdint>

#include "server/epoll/accept_limit.h"
#include "server/epoll/readiness.h"
#include "server/loop_accepting.h"

namespace chirp::server {

class EpollLoop;

class EpollAcceptor final : public ReadinessWatcher {
 public:
  EpollAcceptor(EpollLoop& loop, int listener, AcceptBackoff& backoff, ServingEnd& end);
  EpollAcceptor(const EpollAcceptor&) = delete;
  EpollAcceptor& operator=(const EpollAcceptor&) = delete;

  // Starts watching; 0, or the errno of the failure.
  int Start();
  EpollConnection* OnReady(std::uint32_t events) override;
  // How long the loop may wait for readiness before ResumeIfDue has work: -1 when accepting
  // is not paused, else the milliseconds left of the pause.
  int WaitLimit() const;
  // Watches the listener again once the pause has ended.
  void ResumeIfDue();

 private:
  void AcceptReady();
  // Stops watching the listener for the wait, then watches it again.
  void PauseFor(long delay_ms);
  void Resume();

  EpollLoop& loop_;
  int listener_;
  LoopAccepting accepting_;
  AcceptLimit limit_;
  bool paused_ = false;
  std::chrono::steady_clock::time_point resume_at_;
};

}  // namespace chirp::server

/*
 * Supplies the epoll side of the turns that core_ runs: how long to wait, the wait itself and the
 * queue of held answers. AcceptFrom registers the end of serving before the listener. Run and Poll
 * then drive turns, each wait filling batch_ for Dispatch.
 */
#include "server/epoll/epoll_loop.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

#include "console/stream.h"

namespace chirp::server {

EpollLoop::EpollLoop(const web::HttpService& service) : core_(service) {}

EpollLoop::~EpollLoop() = default;

base::ErrorPtr EpollLoop::AcceptFrom(int listener, AcceptBackoff& backoff, ServingEnd& end) {
  core_.ServeUntil(end);
  int error = readiness_.WatchInput(end.Fd(), end_watcher_, false);
  if (error == 0) {
    acceptor_ = std::make_unique<EpollAcceptor>(*this, listener, backoff, end);
    error = acceptor_->Start();
  }
  if (error != 0) return std::make_shared<base::SyscallError>("epoll_ctl", error);
  return nullptr;
}

void EpollLoop::Run() {
  console::OutputBatch lines;
  while (!core_.Ended()) core_.Turn(*this, true);
}

std::size_t EpollLoop::Poll() {
  console::OutputBatch lines;
  return core_.Turn(*this, false);
}

std::optional<std::chrono::nanoseconds> EpollLoop::WaitLimit() const {
  // Edge-triggered readiness does not report a stream's leftover input again, so waiting here
  // could stall it.
  if (core_.StreamsWaiting()) return std::chrono::nanoseconds::zero();
  const int accept_ms = acceptor_ ? acceptor_->WaitLimit() : -1;
  if (accept_ms < 0) return std::nullopt;
  return std::chrono::milliseconds(accept_ms);
}

bool EpollLoop::SubmitAndWait(std::optional<std::chrono::nanoseconds> limit) {
  ++turns_;
  int timeout_ms = -1;
  if (limit) {
    // Rounded up, so 300 microseconds waits 1 ms; 0 would spin until the limit passed.
    timeout_ms = static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(*limit).count(), INT_MAX));
  }
  batch_ = readiness_.Wait(timeout_ms);
  return true;
}

void EpollLoop::QueueSend(EpollConnection& connection) {
  // The hook can be in one list at a time, so a connection queued as a stream leaves that queue
  // first.
  if (connection.turn_hook.is_linked()) connection.turn_hook.unlink();
  sending_.push_back(connection);
}

}  // namespace chirp::server

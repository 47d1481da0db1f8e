#include "server/epoll/epoll_loop.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

#include "console/stream.h"

namespace chirp::server {

namespace {

// epoll_wait's timeout from the core's limit on a wait of `own_ms` (-1: none).
int WaitTimeoutMs(int own_ms) {
  std::optional<std::chrono::nanoseconds> own;
  if (own_ms >= 0) own = std::chrono::milliseconds(own_ms);
  const auto limit = EpollLoop::Core::WaitLimit(own);
  if (!limit) return -1;
  return static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(*limit).count(), INT_MAX));
}

}  // namespace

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
  while (!core_.Ended()) {
    // A turn that left input unread does not wait: it takes what else is ready and reads on.
    Turn(WaitTimeoutMs(core_.StreamsWaiting() ? 0 : acceptor_ ? acceptor_->WaitLimit() : -1));
  }
}

std::size_t EpollLoop::Poll() {
  console::OutputBatch lines;
  return Turn(0);
}

std::size_t EpollLoop::Turn(int timeout_ms) {
  ++turns_;
  std::size_t done = readiness_.Wait(timeout_ms);
  Core::WriteShedNoticeIfDue();
  if (acceptor_) acceptor_->ResumeIfDue();
  // The streams, in turn, within the budget of bytes.
  done += core_.ServeStreams(kStreamBudgetBytes, [](EpollConnection& connection) { return connection.ReadQueued(); });
  core_.DeliverShed();
  done += SendPass();
  core_.EndTurn();
  return done;
}

std::size_t EpollLoop::SendPass() {
  std::size_t sent = 0;
  // A send that finishes an answer may have the exchange answer more of the input it holds:
  // that connection is held again, for a pass of its own after those lines are written.
  while (!sending_.empty()) {
    Core::HandOver([&] {
      TurnList pass;
      pass.swap(sending_);
      while (!pass.empty()) {
        EpollConnection& connection = pass.front();
        pass.pop_front();
        connection.SendQueued();
        core_.Settle(connection);
        ++sent;
      }
    });
  }
  return sent;
}

void EpollLoop::QueueSend(EpollConnection& connection) {
  if (connection.turn_hook.is_linked()) connection.turn_hook.unlink();
  sending_.push_back(connection);
}

}  // namespace chirp::server

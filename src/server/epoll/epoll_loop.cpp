#include "server/epoll/epoll_loop.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

#include "console/stream.h"
#include "server/http1/shed_notice.h"

namespace chirp::server {

namespace {

// epoll_wait's timeout: the loop's own (-1: none), cut short while a count of shed
// connections is pending, so that it is written when due though no event comes.
int WaitTimeoutMs(int own_ms) {
  const auto due = ShedNoticeDue();
  if (!due) return own_ms;
  std::optional<std::chrono::nanoseconds> own;
  if (own_ms >= 0) own = std::chrono::milliseconds(own_ms);
  const auto limit = LimitWait(std::chrono::steady_clock::now(), due, own);
  return static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(*limit).count(), INT_MAX));
}

}  // namespace

EpollLoop::EpollLoop(const web::HttpService& service) : pool_(service) {}

EpollLoop::~EpollLoop() = default;

base::ErrorPtr EpollLoop::AcceptFrom(int listener, AcceptBackoff& backoff, ServingEnd& end) {
  acceptor_ = std::make_unique<EpollAcceptor>(*this, listener, backoff, end);
  if (int error = acceptor_->Start(); error != 0) return std::make_shared<base::SyscallError>("epoll_ctl", error);
  return nullptr;
}

void EpollLoop::Run() {
  console::OutputBatch lines;
  while (!stopped_) {
    // A turn that left input unread does not wait: it takes what else is ready and reads on.
    Turn(WaitTimeoutMs(!streams_.Empty() ? 0 : acceptor_ ? acceptor_->WaitLimit() : -1));
  }
}

std::size_t EpollLoop::Poll() {
  console::OutputBatch lines;
  return Turn(0);
}

std::size_t EpollLoop::Turn(int timeout_ms) {
  ++turns_;
  std::size_t done = readiness_.Wait(timeout_ms);
  WriteDueShedNotice();
  if (acceptor_) acceptor_->ResumeIfDue();
  // The streams, in turn, within the budget of bytes.
  done += streams_.Pass(kStreamBudget, [](EpollConnection& connection) { return connection.Continue(); });
  // Connections shed while another was at work get their 503s now, after the
  // batch of readiness: one closed while the batch was handled might have had an event
  // later in it.
  if (memory_.TakeShedWaiting()) {
    connections_.ForEach([](EpollConnection& connection) { connection.ServeShed(); });
  }
  // A send that finishes an answer may have the exchange answer more of the input it holds:
  // that connection is held again, for a pass of its own after those lines are written.
  while (!sending_.empty()) {
    console::OutputBatch::Flush();
    TurnList pass;
    pass.swap(sending_);
    while (!pass.empty()) {
      EpollConnection& connection = pass.front();
      pass.pop_front();
      connection.SendHeld();
      ++done;
    }
  }
  connections_.DestroyRetired();
  return done;
}

void EpollLoop::HoldSend(EpollConnection& connection) {
  if (connection.turn_hook.is_linked()) connection.turn_hook.unlink();
  sending_.push_back(connection);
}

void EpollLoop::HoldContinue(EpollConnection& connection) {
  streams_.Push(connection, false);
}

void EpollLoop::Open(int fd, const web::Peer& peer) {
  auto* connection = new EpollConnection(*this, fd, peer);
  connections_.Adopt(*connection);
  connection->Start();
}

void EpollLoop::Retire(EpollConnection& connection) {
  if (connection.turn_hook.is_linked()) connection.turn_hook.unlink();
  connections_.Retire(connection);
}

}  // namespace chirp::server

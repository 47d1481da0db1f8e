#include "server/epoll/epoll_acceptor.h"

#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <chrono>

#include <boost/asio/ip/tcp.hpp>

#include "server/endpoint_peer.h"
#include "server/epoll/epoll_loop.h"

namespace chirp::server {

namespace {
// The most connections taken per report before the loop goes on with its other work; the
// listener is watched level-triggered, so the rest are reported again next turn.
constexpr int kAcceptBatch = 64;
}  // namespace

EpollAcceptor::EpollAcceptor(EpollLoop& loop, int listener, AcceptBackoff& backoff, ServingEnd& end)
    : loop_(loop), listener_(listener), end_(end), accepting_(backoff, end), end_watcher_(loop) {}

int EpollAcceptor::Start() {
  if (int error = loop_.Ready().WatchInput(end_.Fd(), end_watcher_, false)) return error;
  return loop_.Ready().WatchInput(listener_, *this, true);
}

void EpollAcceptor::EndWatcher::OnReady(std::uint32_t) { loop_.Stop(); }

void EpollAcceptor::OnReady(std::uint32_t) { AcceptReady(); }

void EpollAcceptor::AcceptReady() {
  // An accept that finds the queue empty costs as much as three other calls, and ending
  // each report's accepts with one would cost it once per report: at most `limit_` tries
  // are made instead, as many as the last report that emptied the queue took. A listener
  // reported on three turns in a row that each used up the limit has a queue (rather than
  // a connection that came meanwhile, as under a steady stream of short connections), and
  // the limit grows.
  const std::size_t turn = loop_.Turns();
  limited_turns_ = turn == limited_turn_ + 1 ? limited_turns_ + 1 : 0;
  if (limited_turns_ >= 2 && limit_ < kAcceptBatch) {
    limit_ = std::min(limit_ * 2, kAcceptBatch);
    limited_turns_ = 0;
  }
  for (int taken = 0; taken < limit_; ++taken) {
    // Asio's endpoint only as the address storage: the peer is read from it as on io_uring.
    boost::asio::ip::tcp::endpoint peer;
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(listener_, peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      limit_ = std::max(taken, 1);
      return;
    }
    if (fd < 0 && errno == EINTR) continue;
    const AcceptOutcome outcome = accepting_.After(fd < 0 ? -errno : fd);
    switch (outcome.action) {
      case AcceptOutcome::Action::kOpen:
        peer.resize(length);
        loop_.Open(fd, PeerOf(peer));
        break;
      case AcceptOutcome::Action::kRetryNow:
        break;
      case AcceptOutcome::Action::kWait:
        return PauseFor(outcome.wait_ms);
      case AcceptOutcome::Action::kEnd:
        return;
    }
  }
  limited_turn_ = turn;
}

void EpollAcceptor::PauseFor(long delay_ms) {
  loop_.Ready().Unwatch(listener_);
  paused_ = true;
  resume_at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
}

int EpollAcceptor::WaitLimit() const {
  if (!paused_) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(resume_at_ - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void EpollAcceptor::ResumeIfDue() {
  if (paused_ && std::chrono::steady_clock::now() >= resume_at_) Resume();
}

void EpollAcceptor::Resume() {
  paused_ = false;
  if (int error = loop_.Ready().WatchInput(listener_, *this, true); error != 0) {
    // Out of memory for the registration, most likely: waited for as a failed accept is.
    const AcceptOutcome outcome = accepting_.After(-error);
    if (outcome.action != AcceptOutcome::Action::kEnd) PauseFor(outcome.wait_ms > 0 ? outcome.wait_ms : 1);
  }
}

}  // namespace chirp::server

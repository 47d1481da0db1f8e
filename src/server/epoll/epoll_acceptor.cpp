#include "server/epoll/epoll_acceptor.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

#include <boost/asio/ip/tcp.hpp>

#include "server/endpoint_peer.h"
#include "server/epoll/epoll_loop.h"

namespace chirp::server {

EpollAcceptor::EpollAcceptor(EpollLoop& loop, int listener, AcceptBackoff& backoff, ServingEnd& end)
    : loop_(loop), listener_(listener), accepting_(backoff, end) {}

int EpollAcceptor::Start() { return loop_.Ready().WatchInput(listener_, *this, true); }

EpollConnection* EpollAcceptor::OnReady(std::uint32_t) {
  AcceptReady();
  return nullptr;  // a connection it opens is settled as it opens
}

void EpollAcceptor::AcceptReady() {
  // Tries up to the report's limit, which learns from how the report ends.
  const std::size_t turn = loop_.Turns();
  const int limit = limit_.ForTurn(turn);
  for (int taken = 0; taken < limit; ++taken) {
    // Asio's endpoint only as the address storage: the peer is read from it as on io_uring.
    boost::asio::ip::tcp::endpoint peer;
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(listener_, peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      limit_.Emptied(taken);
      return;
    }
    if (fd < 0 && errno == EINTR) continue;
    const AcceptOutcome outcome = accepting_.AfterAccept(fd < 0 ? -errno : fd);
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
  limit_.UsedUp(turn);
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
    const AcceptOutcome outcome = accepting_.AfterAccept(-error);
    if (outcome.action != AcceptOutcome::Action::kEnd) PauseFor(outcome.wait_ms > 0 ? outcome.wait_ms : 1);
  }
}

}  // namespace chirp::server

#include "server/epoll/epoll_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "server/epoll/epoll_loop.h"

namespace chirp::server {

// Every connection a loop holds costs this much while it waits, with no buffer of its own:
// the lifecycle lives in the exchange, and a connection adds only what its back end needs.
static_assert(sizeof(EpollConnection) <= 160);

EpollConnection::EpollConnection(EpollLoop& loop, int fd, const web::Peer& peer)
    : loop_(loop), fd_(fd), exchange_(loop.core().Pool(), loop.core().Memory(), peer) {}

EpollConnection::~EpollConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void EpollConnection::Start() {
  if (loop_.Ready().Watch(fd_, *this) != 0) Run(exchange_.OnFailure(), false);
}

EpollConnection* EpollConnection::OnReady(std::uint32_t events) {
  constexpr std::uint32_t kInput = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  constexpr std::uint32_t kRoom = EPOLLOUT | EPOLLHUP | EPOLLERR;
  if (events & kInput) readable_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hung_up_ = true;
  if (writing_) {
    if (events & kInput) exchange_.OnInputReady();
    if (events & kRoom) {
      writing_ = false;
      loop_.QueueSend(*this);
    }
  } else if (readable_ && !turn_hook.is_linked()) {
    // A connection in one of the loop's turn lists is served from there. Held for the send
    // pass, it has answers on their way and its exchange parses nothing more until they are
    // out; it is read after them, in the pass over streams. Queued for that pass, it is read
    // in its place there. A stream not queued is queued now: streams are read only there.
    streaming_.ClearIfIdle(exchange_);
    if (streaming_.IsSet()) {
      loop_.core().QueueStream(*this, false);
    } else {
      Run(exchange_.WaitsFor(), false);
    }
  }
  return this;
}

void EpollConnection::SendQueued() {
  Run(exchange_.SendPending(), true);
}

std::size_t EpollConnection::ReadQueued() {
  return readable_ ? Run(exchange_.WaitsFor(), false, kTurnQuotaBytes) : 0;
}

void EpollConnection::ServeShed() {
  if (Finished() || !exchange_.ShedWaiting()) return;
  Run(exchange_.OnShed(), false);
}

std::size_t EpollConnection::Run(Next next, bool may_send, std::size_t quota) {
  std::size_t taken = 0;
  while (true) {
    switch (next.action) {
      case Next::Action::kDrain:
        ::shutdown(fd_, SHUT_WR);
        [[fallthrough]];
      case Next::Action::kRead:
        // A stream that waits for a request afresh is read as any other again.
        streaming_.ClearIfIdle(exchange_);
        if (!readable_) return taken;  // the next arrival is reported
        // After the send pass no request is read: its line would be written after its
        // answer went out. The loop reads on next turn, before it waits again.
        if (may_send) {
          loop_.core().QueueStream(*this, false);
          return taken;
        }
        // Readiness is edge-triggered: nothing more is reported for what is left, so the
        // loop reads on next turn, in its pass over streams.
        if (taken >= quota) {
          streaming_.Set();
          loop_.core().QueueStream(*this, false);
          return taken;
        }
        next = Receive(taken, quota);
        break;
      case Next::Action::kSend: {
        if (!may_send) {
          loop_.QueueSend(*this);
          return taken;
        }
        const ssize_t n = ::send(fd_, next.bytes.data(), next.bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) {
          const bool whole = static_cast<std::size_t>(n) == next.bytes.size();
          next = exchange_.OnSent(static_cast<std::size_t>(n));
          // Answers to requests the input held beyond the part answered before: their
          // lines were written just now, so they wait for the lines' write.
          if (whole && next.action == Next::Action::kSend) {
            loop_.QueueSend(*this);
            return taken;
          }
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          writing_ = true;
          if (!watching_room_) {
            if (int error = loop_.Ready().WatchRoom(fd_, *this); error != 0) {
              next = exchange_.OnSendFailed();
              break;
            }
            watching_room_ = true;
          }
          return taken;
        } else if (errno != EINTR) {
          next = exchange_.OnSendFailed();
        }
        break;
      }
      case Next::Action::kWait:  // a send waits for room; nothing is read meanwhile
        return taken;
      case Next::Action::kClose:
        ::close(fd_);
        fd_ = -1;
        return taken;
    }
  }
}

Next EpollConnection::Receive(std::size_t& taken, std::size_t quota) {
  std::span<char> room = exchange_.ReadRoom();
  room = room.first(std::min(room.size(), quota - taken));
  ssize_t got;
  do {
    got = ::recv(fd_, room.data(), room.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got > 0) taken += static_cast<std::size_t>(got);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    readable_ = false;
    return exchange_.OnReceived(0, false);
  }
  if (got < 0) return exchange_.OnFailure();
  if (got == 0) return exchange_.OnPeerEnded();
  // Each loop is run by one thread, so a short read means the socket was drained and the
  // next arrival will be reported; but a read stops short of the client's end, which was
  // reported already, so after a hang-up the socket is read until it says so.
  const auto n = static_cast<std::size_t>(got);
  if (n < room.size() && !hung_up_) readable_ = false;
  return exchange_.OnReceived(n, readable_);
}

}  // namespace chirp::server

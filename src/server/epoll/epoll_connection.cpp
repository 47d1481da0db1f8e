#include "server/epoll/epoll_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "server/endpoint_peer.h"
#include "server/epoll/epoll_loop.h"

namespace chirp::server {

namespace asio = boost::asio;

EpollConnection::EpollConnection(EpollLoop& loop, int fd, const asio::ip::tcp::endpoint& peer)
    : loop_(loop), fd_(fd), exchange_(loop.Store(), PeerOf(peer)) {}

EpollConnection::~EpollConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool EpollConnection::Start() {
  if (loop_.Ready().Watch(fd_, *this) == 0) return true;
  Close();
  return false;
}

void EpollConnection::OnReady(std::uint32_t events) {
  constexpr std::uint32_t kInput = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  constexpr std::uint32_t kRoom = EPOLLOUT | EPOLLHUP | EPOLLERR;
  if (events & kInput) readable_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hung_up_ = true;
  switch (phase_) {
    case Phase::kReading:
      if (readable_) Serve();
      break;
    case Phase::kWriting:
      if (events & kRoom) ContinueFlush();
      break;
    case Phase::kLingering:
      if (readable_) LingerRead();
      break;
  }
  if (Closed()) loop_.Forget(*this);  // destroys this connection
}

void EpollConnection::Serve() {
  while (true) {
    switch (ReadAndAnswer()) {
      case Next::kContinue:
        continue;
      case Next::kWait:
        exchange_.ReleaseIdleState();
        phase_ = Phase::kReading;
        return;
      case Next::kStop:
        return;
    }
  }
}

EpollConnection::Next EpollConnection::ReadAndAnswer() {
  InputBuffer& input = exchange_.Input();
  if (input.Writable() == 0) input.Grow();
  const std::size_t room = input.Writable();
  ssize_t got;
  do {
    got = ::recv(fd_, input.WritePointer(), room, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    readable_ = false;
    return Next::kWait;
  }
  if (got < 0) {
    Close();
    return Next::kStop;
  }
  const std::size_t n = static_cast<std::size_t>(got);
  if (n == 0) exchange_.OnPeerClosed();
  // Each loop is run by one thread, so a short read means the socket was drained and
  // the next arrival will be reported; but a read stops short of the client's end, which
  // was reported already, so after a hang-up the socket is read until it says so.
  if (n < room && !hung_up_) readable_ = false;
  input.Commit(n);
  exchange_.HandleInput();
  Next flushed = Flush();
  if (flushed != Next::kContinue) return flushed;
  if (exchange_.CloseAfterOutput()) {
    Linger();
    return Next::kStop;
  }
  return readable_ ? Next::kContinue : Next::kWait;
}

EpollConnection::Next EpollConnection::Flush() {
  if (!exchange_.HasOutput()) return Next::kContinue;
  written_ = 0;
  ContinueFlush();
  return exchange_.Output() == nullptr && !Closed() ? Next::kContinue : Next::kStop;
}

// Sends what is left of the output. Done, the output goes back to the loop; without room,
// the connection waits for it; on a failure, it closes.
void EpollConnection::ContinueFlush() {
  const std::string& output = *exchange_.Output();
  while (written_ < output.size()) {
    ssize_t n = ::send(fd_, output.data() + written_, output.size() - written_, MSG_NOSIGNAL);
    if (n >= 0) {
      written_ += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      phase_ = Phase::kWriting;
      return;
    }
    Close();
    return;
  }
  exchange_.ReleaseOutput();
  if (phase_ == Phase::kWriting) {
    phase_ = Phase::kReading;
    OnFlushed();
  }
}

// The output that waited for room has gone out.
void EpollConnection::OnFlushed() {
  if (exchange_.CloseAfterOutput()) return Linger();
  // Input left over from before the write may hold complete requests.
  if (exchange_.HasUnparsedInput()) {
    exchange_.HandleInput();
    if (Flush() != Next::kContinue) return;
    if (exchange_.CloseAfterOutput()) return Linger();
  }
  if (readable_) return Serve();
  exchange_.ReleaseIdleState();
}

void EpollConnection::Linger() {
  // Closing with unread input would reset the connection and could destroy the answer
  // in flight, so the sending side is shut first and what the client still sends is read
  // and dropped, up to the discard limit. Nothing is unread when the client has ended its
  // side, nor when it asked to close and sent nothing after its request (the socket was
  // drained by a short read): then the connection closes at once.
  if (exchange_.PeerClosed() || (exchange_.ClientCloses() && !readable_ && !exchange_.HasUnparsedInput())) {
    return Close();
  }
  ::shutdown(fd_, SHUT_WR);
  exchange_.ReleaseSlot();
  phase_ = Phase::kLingering;
  if (readable_) LingerRead();
}

void EpollConnection::LingerRead() {
  InputBuffer& input = exchange_.Input();
  while (true) {
    input.Consume(input.Readable().size());
    ssize_t n = ::recv(fd_, input.WritePointer(), input.Writable(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return Close();
    lingered_ += static_cast<std::size_t>(n);
    if (lingered_ > kBodyDiscardLimit) return Close();
  }
  readable_ = false;
  exchange_.ReleaseInput();
}

void EpollConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  exchange_.ReleaseAll();
}

}  // namespace chirp::server

#include "server/uring/uring_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "server/uring/uring_loop.h"

namespace chirp::server {

// Every connection a loop holds costs this much while it waits, with no buffer of its own:
// the lifecycle lives in the exchange, and a connection adds only what its back end needs.
static_assert(sizeof(UringConnection) <= 128);

UringConnection::UringConnection(UringLoop& loop, int fd, const web::Peer& peer)
    : loop_(loop), exchange_(loop.core().Pool(), loop.core().Memory(), peer), fd_(fd) {}

UringConnection::~UringConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void UringConnection::OnReceive(int result, unsigned flags) {
  if ((flags & IORING_CQE_F_MORE) == 0) receive_ = Receiving::kIdle;
  if (result > 0) {
    const auto length = static_cast<unsigned>(result);
    Next next{Next::Action::kClose};
    if (!closed_) next = exchange_.OnReceived(loop_.Buffers().Received(flags, length), length == BufferRing::kSize);
    if (flags & IORING_CQE_F_BUFFER) loop_.Buffers().GiveBack(flags);
    if (!closed_) Run(next);
    return;
  }
  if (closed_) return;
  if (result == 0) return Run(exchange_.OnPeerEnded());
  // Out of ring buffers: the connection is a stream now, and waits for its turn. Armed
  // again at once, the receive would meet the same empty ring in the next pass, fail again,
  // and the failures of all such receives would fill the completion queue.
  if (result == -ENOBUFS) {
    loop_.CountDryReceive();
    streaming_.Set();
    return loop_.core().QueueStream(*this, exchange_.Idle());
  }
  // Cancelled by StopReceiving: the receive is armed again when the connection next waits
  // for input. Any other failure ends the connection.
  if (result == -ECANCELED) return Run(exchange_.WaitsFor());
  Run(exchange_.OnFailure());
}

void UringConnection::OnSent(int result) {
  sending_ = false;
  const Next next = result > 0 ? exchange_.OnSent(static_cast<std::size_t>(result)) : exchange_.OnSendFailed();
  if (!closed_) Run(next);
}

void UringConnection::ServeShed() {
  if (!closed_ && exchange_.ShedWaiting()) Run(exchange_.OnShed());
}

void UringConnection::Run(Next next) {
  switch (next.action) {
    case Next::Action::kRead:
      return Receive();
    case Next::Action::kSend: {
      if (next.ends_connection) {
        sending_ = true;
        return loop_.HoldLast(*this);
      }
      io_uring_sqe* sqe = loop_.Entry();
      io_uring_prep_send(sqe, fd_, next.bytes.data(), next.bytes.size(), MSG_NOSIGNAL);
      io_uring_sqe_set_data64(sqe, CompletionTag(this, Completion::kSend));
      sending_ = true;
      return;
    }
    case Next::Action::kDrain:
      // A system call of its own: the ring would hand a shutdown to a kernel worker thread,
      // and the client would see the end of the answer some time later. A close the server
      // decides on comes here, and one a client asked for (Connection: close) while its
      // socket may still hold input.
      ::shutdown(fd_, SHUT_WR);
      return Receive();
    case Next::Action::kWait:
      return StopReceiving();
    case Next::Action::kClose:
      return Close();
  }
}

void UringConnection::SendLast() {
  sending_ = false;
  if (closed_) return;
  const Next next = exchange_.SendPending();
  if (next.action != Next::Action::kSend) return Run(next);
  // The send pass runs inside a hand-over: the turn's lines are written already.
  const ssize_t n = ::send(fd_, next.bytes.data(), next.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) return Run(exchange_.OnSent(static_cast<std::size_t>(n)));
  // No room, or a failure: the send entry finds it out and reports it.
  io_uring_sqe* sqe = loop_.Entry();
  io_uring_prep_send(sqe, fd_, next.bytes.data(), next.bytes.size(), MSG_NOSIGNAL);
  io_uring_sqe_set_data64(sqe, CompletionTag(this, Completion::kSend));
  sending_ = true;
}

void UringConnection::Receive() {
  if (receive_ != Receiving::kIdle) return;
  streaming_.ClearIfIdle(exchange_);
  if (streaming_.IsSet()) return loop_.core().QueueStream(*this, false);
  ArmReceive(false);
}

void UringConnection::ReceiveQueued() {
  const Next next = exchange_.WaitsFor();
  if (next.action != Next::Action::kRead) return Run(next);
  if (receive_ != Receiving::kIdle) return;
  // A fresh connection gets one buffer, which shows whether it brings a request or streams;
  // one in the middle of a request keeps receiving until the ring is empty again.
  ArmReceive(exchange_.Idle());
}

void UringConnection::ArmReceive(bool one_buffer) {
  io_uring_sqe* sqe = loop_.Entry();
  if (one_buffer) {
    io_uring_prep_recv(sqe, fd_, nullptr, BufferRing::kSize, 0);
  } else {
    io_uring_prep_recv_multishot(sqe, fd_, nullptr, 0, 0);
  }
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = BufferRing::kGroup;
  io_uring_sqe_set_data64(sqe, CompletionTag(this, Completion::kReceive));
  receive_ = Receiving::kArmed;
}

void UringConnection::StopReceiving() {
  if (receive_ != Receiving::kArmed) return;
  io_uring_sqe* sqe = loop_.Entry();
  io_uring_prep_cancel64(sqe, CompletionTag(this, Completion::kReceive), 0);
  UringLoop::Quiet(sqe);
  receive_ = Receiving::kCancelling;
}

void UringConnection::Close() {
  if (closed_) return;
  closed_ = true;
  // Nothing of the ring holds the socket: its close sends the end at once.
  if (receive_ == Receiving::kIdle && !sending_) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // The end goes to the client now, as a system call of its own: the socket is let go only
  // once the ring's hold on it ends with the turn's submission (see SendLast).
  ::shutdown(fd_, SHUT_WR);
  StopReceiving();
  // The receive being cancelled holds the socket until it ends, so the close can go with it.
  io_uring_sqe* sqe = loop_.Entry();
  io_uring_prep_close(sqe, fd_);
  UringLoop::Quiet(sqe);
  fd_ = -1;
}

}  // namespace chirp::server

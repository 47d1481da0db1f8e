#include "server/uring/uring_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/uring/uring_loop.h"

namespace chirp::server {

UringConnection::UringConnection(UringLoop& loop, int fd, const web::Peer& peer)
    : loop_(loop), exchange_(loop.Store(), peer), fd_(fd) {}

UringConnection::~UringConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void UringConnection::OnReceive(int result, unsigned flags) {
  const bool armed_still = (flags & IORING_CQE_F_MORE) != 0;
  if (!armed_still) receive_ = Receiving::kIdle;
  if (result > 0) {
    const auto length = static_cast<unsigned>(result);
    if (!closed_ && !lingering_) Take(flags, length);
    if (flags & IORING_CQE_F_BUFFER) loop_.Buffers().GiveBack(flags);
    if (closed_) return;
    if (lingering_) {
      lingered_ += length;
      if (lingered_ > kBodyDiscardLimit) return Close();
      return Resume();
    }
    may_hold_more_ = length == BufferRing::kSize;
    // The answers before these bytes are still going out: they are answered after them.
    if (sending_) return StopReceiving();
    return Answer();
  }
  if (closed_) return;
  if (result == 0) {  // the client has ended its side
    if (lingering_) return Close();
    exchange_.OnPeerClosed();
    if (!sending_) Answer();
    return;
  }
  // Out of ring buffers, or cancelled by StopReceiving: the receive is armed again when the
  // connection next waits for input. Any other failure ends the connection.
  if (result == -ENOBUFS || result == -ECANCELED) return Resume();
  Close();
}

void UringConnection::Take(unsigned flags, unsigned length) {
  const std::string_view bytes = loop_.Buffers().Received(flags, length);
  InputBuffer& input = exchange_.Input();
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    if (input.Writable() == 0) input.Grow();
    const std::size_t n = std::min(input.Writable(), bytes.size() - taken);
    std::memcpy(input.WritePointer(), bytes.data() + taken, n);
    input.Commit(n);
    taken += n;
  }
}

void UringConnection::Answer() {
  // As much at a time as the epoll connection reads at once.
  exchange_.HandleInput(InputBuffer::kStandardCapacity);
  if (exchange_.HasOutput()) {
    // The input goes back to the loop now if it is used up: a turn may have hundreds of
    // sends under way, which need their output and nothing else.
    exchange_.ReleaseIdleState();
    return Send();
  }
  AfterOutput();
}

// Nothing is left to send: close as the answers said, or wait for the next request.
void UringConnection::AfterOutput() {
  if (exchange_.CloseAfterOutput()) return Linger();
  exchange_.ReleaseIdleState();
  Resume();
}

void UringConnection::Send() {
  const std::string& output = *exchange_.Output();
  io_uring_sqe* sqe = loop_.Entry();
  io_uring_prep_send(sqe, fd_, output.data() + sent_, output.size() - sent_, MSG_NOSIGNAL);
  io_uring_sqe_set_data64(sqe, CompletionTag(this, Completion::kSend));
  sending_ = true;
}

void UringConnection::OnSent(int result) {
  sending_ = false;
  if (closed_) {
    exchange_.ReleaseOutput();
    return;
  }
  if (result <= 0) return Close();
  sent_ += static_cast<std::uint32_t>(result);
  if (sent_ < exchange_.Output()->size()) return Send();
  sent_ = 0;
  exchange_.ReleaseOutput();
  // Bytes that arrived while the answers went out may hold complete requests, and come
  // before the client's end if that arrived too.
  if (exchange_.HasUnparsedInput()) return Answer();
  AfterOutput();
}

void UringConnection::Resume() {
  if (receive_ != Receiving::kIdle || closed_ || sending_ || exchange_.PeerClosed()) return;
  io_uring_sqe* sqe = loop_.Entry();
  io_uring_prep_recv_multishot(sqe, fd_, nullptr, 0, 0);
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

void UringConnection::Linger() {
  // As on epoll: closing with unread input would reset the connection and could destroy
  // the answer in flight, so the sending side is shut first and what the client still
  // sends is read and dropped, up to the discard limit; unless the client has ended its
  // side, or asked to close and sent nothing after its request.
  if (exchange_.PeerClosed() || (exchange_.ClientCloses() && !may_hold_more_ && !exchange_.HasUnparsedInput())) {
    return Close();
  }
  // A system call of its own: the ring would hand a shutdown to a kernel worker thread, and
  // the client would see the end of the answer some time later. Only a close the server
  // decides on comes here.
  ::shutdown(fd_, SHUT_WR);
  exchange_.ReleaseSlot();
  exchange_.ReleaseInput();
  lingering_ = true;
  Resume();
}

void UringConnection::Close() {
  if (closed_) return;
  closed_ = true;
  StopReceiving();
  // The receive being cancelled holds the socket until it ends, so the close can go with it.
  io_uring_sqe* sqe = loop_.Entry();
  io_uring_prep_close(sqe, fd_);
  UringLoop::Quiet(sqe);
  fd_ = -1;
  exchange_.ReleaseInput();
  exchange_.ReleaseSlot();
  // A send under way still reads the output; it goes back when the send completes.
  if (!sending_) exchange_.ReleaseOutput();
}

}  // namespace chirp::server

#include "server/uring/uring_acceptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include "server/endpoint_peer.h"
#include "server/uring/uring_loop.h"

namespace chirp::server {

void UringAcceptor::Arm() {
  accepted_length_ = static_cast<socklen_t>(accepted_peer_.capacity());
  io_uring_sqe* sqe = loop_.Entry();
  // The socket stays blocking: the ring waits for room or input itself, without a retry of ours.
  io_uring_prep_accept(sqe, listener_, accepted_peer_.data(), &accepted_length_, SOCK_CLOEXEC);
  io_uring_sqe_set_data64(sqe, CompletionTag(this, Completion::kAccept));
}

void UringAcceptor::OnAccepted(int result) {
  if (loop_.Ended()) {
    if (result >= 0) ::close(result);
    return;
  }
  const AcceptOutcome outcome = accepting_.After(result);
  switch (outcome.action) {
    case AcceptOutcome::Action::kOpen:
      accepted_peer_.resize(accepted_length_);
      loop_.Open(result, PeerOf(accepted_peer_));
      return Arm();
    case AcceptOutcome::Action::kRetryNow:
      return Arm();
    case AcceptOutcome::Action::kWait:
      return ArmRetry(outcome.wait_ms);
    case AcceptOutcome::Action::kEnd:
      return;
  }
}

void UringAcceptor::ArmRetry(long delay_ms) {
  retry_wait_.tv_sec = delay_ms / 1000;
  retry_wait_.tv_nsec = (delay_ms % 1000) * 1000000;
  io_uring_sqe* sqe = loop_.Entry();
  io_uring_prep_timeout(sqe, &retry_wait_, 0, 0);
  io_uring_sqe_set_data64(sqe, CompletionTag(this, Completion::kRetry));
}

}  // namespace chirp::server

#include "server/uring/uring_acceptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>

#include "server/endpoint_peer.h"
#include "server/uring/uring_loop.h"

namespace chirp::server {

void UringAcceptor::Arm() {
  io_uring_sqe* sqe = loop_.Entry();
  // One accept armed for good: every connection waiting is taken in the turn that sees it,
  // where a single accept armed again each turn took one a turn, and under a load of many
  // clients the listen queue filled and new clients' connections were dropped. A multishot
  // accept has no room for each peer's address, so getpeername asks for it. The socket stays
  // blocking: the ring waits for connections itself, without a retry of ours.
  io_uring_prep_multishot_accept(sqe, listener_, nullptr, nullptr, SOCK_CLOEXEC);
  io_uring_sqe_set_data64(sqe, CompletionTag(this, Completion::kAccept));
}

void UringAcceptor::OnAccepted(int result, unsigned flags) {
  if (loop_.Ended()) {
    if (result >= 0) ::close(result);
    return;
  }
  // The kernel ends a multishot accept on a failure (and may on other grounds); it is armed
  // again only then, now or after the pause.
  const bool armed_still = (flags & IORING_CQE_F_MORE) != 0;
  if (!armed_still) giving_way_ = false;
  if (result == -ECANCELED && !armed_still) return Arm();
  const AcceptOutcome outcome = accepting_.After(result);
  switch (outcome.action) {
    case AcceptOutcome::Action::kOpen: {
      boost::asio::ip::tcp::endpoint peer;
      auto length = static_cast<socklen_t>(peer.capacity());
      if (::getpeername(result, peer.data(), &length) == 0) {
        peer.resize(length);
        loop_.Open(result, PeerOf(peer));
      } else {
        // The client went away before its connection was looked at.
        ::close(result);
      }
      if (!armed_still) return Arm();
      if (shared_) GiveWay();
      return;
    }
    case AcceptOutcome::Action::kRetryNow:
      if (!armed_still) Arm();
      return;
    case AcceptOutcome::Action::kWait:
      if (!armed_still) ArmRetry(outcome.wait_ms);
      return;
    case AcceptOutcome::Action::kEnd:
      return;
  }
}

void UringAcceptor::GiveWay() {
  if (giving_way_) return;
  giving_way_ = true;
  io_uring_sqe* sqe = loop_.Entry();
  io_uring_prep_cancel64(sqe, CompletionTag(this, Completion::kAccept), 0);
  UringLoop::Quiet(sqe);
}

void UringAcceptor::ArmRetry(long delay_ms) {
  retry_wait_.tv_sec = delay_ms / 1000;
  retry_wait_.tv_nsec = (delay_ms % 1000) * 1000000;
  io_uring_sqe* sqe = loop_.Entry();
  io_uring_prep_timeout(sqe, &retry_wait_, 0, 0);
  io_uring_sqe_set_data64(sqe, CompletionTag(this, Completion::kRetry));
}

}  // namespace chirp::server

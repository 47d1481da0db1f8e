/*
 * Turns completions of accept entries into open connections, further accepts or a pause. Each slot
 * carries the address room the kernel fills, and its pointer is the entry's tag, so a completion
 * finds its way back to it. A slot's armed flag and armed_ change together, since the count
 * decides whether anything still listens.
 */
#include "server/uring/uring_acceptor.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/ip/tcp.hpp>

#include "server/endpoint_peer.h"
#include "server/uring/uring_loop.h"

namespace chirp::server {

UringAcceptor::UringAcceptor(UringLoop& loop, int listener, AcceptBackoff& backoff, ServingEnd& end)
    : loop_(loop), listener_(listener), accepting_(backoff, end) {
  for (Accept& accept : accepts_) accept.acceptor = this;
}

void UringAcceptor::Arm() {
  retry_armed_ = false;
  if (armed_ == 0) ArmAnother();
}

void UringAcceptor::ArmAnother() {
  for (Accept& accept : accepts_) {
    if (!accept.armed) return ArmOne(accept);
  }
}

void UringAcceptor::ArmOne(Accept& accept) {
  io_uring_sqe* sqe = loop_.Entry();
  accept.armed = true;
  ++armed_;
  // The kernel overwrites length with the address's real size, so a reused slot needs the full
  // room stated again.
  accept.length = sizeof accept.peer;
  io_uring_prep_accept(sqe, listener_, reinterpret_cast<sockaddr*>(&accept.peer), &accept.length, SOCK_CLOEXEC);
  io_uring_sqe_set_data64(sqe, CompletionTag(&accept, Completion::kAccept));
}

void UringAcceptor::OnAccepted(Accept& accept, int result, unsigned flags) {
  // Freed before anything else, so that armed_ counts only the others and ArmAnother may pick this
  // slot again.
  accept.armed = false;
  --armed_;
  if (loop_.core().Ended()) {
    // No connection will own this descriptor, so it would leak if left open.
    if (result >= 0) ::close(result);
    return;
  }
  const AcceptOutcome outcome = accepting_.AfterAccept(result);
  switch (outcome.action) {
    case AcceptOutcome::Action::kOpen: {
      boost::asio::ip::tcp::endpoint peer;
      const std::size_t length = std::min<std::size_t>(accept.length, peer.capacity());
      std::memcpy(peer.data(), &accept.peer, length);
      peer.resize(length);
      loop_.Open(result, PeerOf(peer));
      const bool more_queued = (flags & IORING_CQE_F_SOCK_NONEMPTY) != 0;
      for (std::size_t n = arming_.AfterOpen(armed_, more_queued); n > 0; --n) ArmAnother();
      return;
    }
    case AcceptOutcome::Action::kRetryNow:
      // While another accept is armed, this slot can stay free.
      if (armed_ == 0) ArmOne(accept);
      return;
    case AcceptOutcome::Action::kWait:
      // The others may fail alike meanwhile: all wait for the one pause.
      if (!retry_armed_) ArmRetry(outcome.wait_ms);
      return;
    case AcceptOutcome::Action::kEnd:
      return;
  }
}

void UringAcceptor::ArmRetry(long delay_ms) {
  retry_armed_ = true;
  // The entry is submitted after this returns, so the time lives in a member; 1500 ms becomes 1 s
  // and 500000000 ns.
  retry_wait_.tv_sec = delay_ms / 1000;
  retry_wait_.tv_nsec = (delay_ms % 1000) * 1000000;
  io_uring_sqe* sqe = loop_.Entry();
  io_uring_prep_timeout(sqe, &retry_wait_, 0, 0);
  io_uring_sqe_set_data64(sqe, CompletionTag(this, Completion::kRetry));
}

}  // namespace chirp::server

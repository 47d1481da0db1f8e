/*
 * Decides how long an event loop waits after a failed accept, and writes the line that reports it.
 * OnFailure sorts the errno, then under the lock advances the shared failure count that sets the
 * delay; OnSuccessAfterWait clears that count under the same lock.
 */
#include "server/accept_backoff.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>

#include "base/duration_text.h"
#include "console/diagnostics.h"
#include "server/endpoint_peer.h"

namespace chirp::server {

// The 1st failure gives 5, the 8th 640, and the 9th reaches 1280, which is cut to 1000. The loop
// stops there, so a large count cannot overflow the delay.
long AcceptRetryDelayMs(int consecutive_failures) {
  long delay = 5;
  for (int i = 1; i < consecutive_failures && delay < 1000; ++i) delay *= 2;
  return delay < 1000 ? delay : 1000;
}

AcceptFailure ClassifyAcceptError(int error) {
  switch (error) {
    case ECONNABORTED:
      return AcceptFailure::kRetryAtOnce;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return AcceptFailure::kRetryAfterWait;
    default:
      return AcceptFailure::kEndServing;
  }
}

long AcceptBackoff::OnFailure(int error) {
  const AcceptFailure failure = ClassifyAcceptError(error);
  if (failure == AcceptFailure::kEndServing) return -1;
  // The line is written under the lock too, so that the lines of two loops failing together
  // come in the order of the sequence.
  std::lock_guard lock(mutex_);
  // An aborted connection leaves the count as it was: it neither lengthens the sequence nor
  // restarts it.
  const long delay = failure == AcceptFailure::kRetryAtOnce ? 0 : AcceptRetryDelayMs(++failures_);
  std::string wait;
  base::AppendDuration(wait, delay * 1000000);
  console::WriteDiagnostic("http: Accept error: " + ErrorFor(error)->Message() + "; retrying in " + wait);
  return delay;
}

void AcceptBackoff::OnSuccessAfterWait() {
  std::lock_guard lock(mutex_);
  failures_ = 0;
}

base::ErrorPtr AcceptBackoff::ErrorFor(int error) const {
  return std::make_shared<base::NetOpError>("accept", LocalAddress(), std::make_shared<base::SyscallError>("accept4", error));
}

std::string AcceptBackoff::LocalAddress() const {
  boost::asio::ip::tcp::endpoint local;
  // The endpoint's full capacity leaves room for an IPv6 address; the length written back then
  // sets its real size.
  socklen_t length = static_cast<socklen_t>(local.capacity());
  if (::getsockname(listener_, local.data(), &length) != 0) return {};
  local.resize(length);
  return PeerOf(local).Text();
}

}  // namespace chirp::server

// What a failed accept leads to, kept once for the whole process: however many event loops
// accept from the listening socket, each failure is reported in one line, and consecutive
// failures share one wait sequence (5 ms doubling up to 1 s), so two loops failing together
// neither run two sequences nor reset each other's.
#pragma once

#include <mutex>
#include <string>

#include "base/error.h"

namespace chirp::server {

// The wait after the n-th consecutive transient accept failure (n from 1): 5 ms doubling up to 1 s.
long AcceptRetryDelayMs(int consecutive_failures);

// What a failed accept leads to, by its errno: a connection its client gave up before it was
// taken is passed over at once (a back-off would let a client that aborts connections in a
// loop hold accepting up for everyone); other transient failures wait and retry; the rest
// end serving.
enum class AcceptFailure { kRetryAtOnce, kRetryAfterWait, kEndServing };
AcceptFailure ClassifyAcceptError(int error);

class AcceptBackoff {
 public:
  // `listener` is the listening socket, whose local address the report names.
  explicit AcceptBackoff(int listener) : listener_(listener) {}
  AcceptBackoff(const AcceptBackoff&) = delete;
  AcceptBackoff& operator=(const AcceptBackoff&) = delete;

  // A failed accept with this errno: the wait before the next try in milliseconds (0: at
  // once, -1: serving ends). A retried failure is reported on standard error.
  long OnFailure(int error);
  // A connection was taken by a loop whose last try had failed and waited: the next failure
  // starts the sequence again. Only such a loop says so: another loop's success may have
  // raced the failure (taking the last descriptor as the failing loop found none), and must
  // not cut the sequence short. Loops that have not waited call nothing per connection.
  void OnSuccessAfterWait();

  // The accept error with this errno, as serving's end returns it.
  base::ErrorPtr ErrorFor(int error) const;

 private:
  std::string LocalAddress() const;

  int listener_;
  std::mutex mutex_;
  int failures_ = 0;
};

}  // namespace chirp::server

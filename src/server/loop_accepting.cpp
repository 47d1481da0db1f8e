/*
 * Maps an accept's result to the loop's next action, reading the backoff's delay by sign: negative
 * ends, zero retries, positive waits.
 */
#include "server/loop_accepting.h"

namespace chirp::server {

AcceptOutcome LoopAccepting::AfterAccept(int result) {
  if (result >= 0) {
    if (waited_) backoff_.OnSuccessAfterWait();
    waited_ = false;
    return {AcceptOutcome::Action::kOpen};
  }
  const int error = -result;
  const long delay = backoff_.OnFailure(error);
  if (delay < 0) {
    end_.End(backoff_.ErrorFor(error));
    return {AcceptOutcome::Action::kEnd};
  }
  // Leaves waited_ set from an earlier wait, so the next success still resets the sequence.
  if (delay == 0) return {AcceptOutcome::Action::kRetryNow};
  waited_ = true;
  return {AcceptOutcome::Action::kWait, delay};
}

}  // namespace chirp::server

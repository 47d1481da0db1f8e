// One event loop's side of accepting, whichever back end runs it: what an accept's result
// leads to. The wait sequence is the process's (AcceptBackoff); what is the loop's own is
// whether its last try failed and waited, since only such a loop starts the sequence over
// when it takes a connection.
#pragma once

#include "server/accept_backoff.h"
#include "server/serving_end.h"

namespace chirp::server {

struct AcceptOutcome {
  enum class Action { kOpen, kRetryNow, kWait, kEnd };
  Action action;
  long wait_ms = 0;  // for kWait
};

class LoopAccepting {
 public:
  LoopAccepting(AcceptBackoff& backoff, ServingEnd& end) : backoff_(backoff), end_(end) {}

  // After an accept that gave a descriptor (result >= 0) or failed with -result. A failure
  // that ends serving is passed to the serving end here.
  AcceptOutcome AfterAccept(int result);

 private:
  AcceptBackoff& backoff_;
  ServingEnd& end_;
  bool waited_ = false;  // the last accept failed and the loop waited to retry
};

}  // namespace chirp::server

// The failure guard: runs the stages behind it and catches every exception they raise,
// reports it on standard error and answers 500, or, when the client's connection is
// already broken, notes the error on the request and stops without answering.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "console/stream.h"
#include "web/recovery/report_logger.h"

namespace chirp::web {

class RequestContext;

// What was caught: an error with its chain, or a text.
struct CaughtFailure {
  base::ErrorPtr error;
  std::string text;  // the failure text: the error's message, or the text itself
};

using FailureAnswer = std::function<void(RequestContext&, const CaughtFailure&)>;

// Where the report time comes from; tests put a clock of their own in.
using WallClock = std::function<std::time_t()>;
inline std::time_t SystemWallClock() { return std::time(nullptr); }

// True when the failure is itself a network operation error whose chain holds a
// system-call error saying "broken pipe" or "connection reset by peer", in any case.
bool IsBrokenConnection(const CaughtFailure& failure);

// Answers 500 through StopWithStatus; what still reaches the client is the recorder's call.
void AnswerInternalError(RequestContext& context, const CaughtFailure& failure);

class FailureGuardStage {
 public:
  FailureGuardStage(console::Stream& reports, FailureAnswer answer, WallClock clock = SystemWallClock);

  void operator()(RequestContext& context) const;

 private:
  using Frames = std::vector<void*>;
  void Handle(RequestContext& context, const CaughtFailure& failure, const Frames& frames) const;

  std::shared_ptr<ReportLogger> logger_;
  FailureAnswer answer_;
  WallClock clock_;
};

}  // namespace chirp::web

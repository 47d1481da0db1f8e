#include "web/recovery/failure_guard.h"

#include <cxxabi.h>

#include <ctime>
#include <exception>
#include <typeinfo>

#include <boost/core/demangle.hpp>

#include "base/text.h"
#include "console/local_time.h"
#include "console/run_mode.h"
#include "web/failure.h"
#include "web/recovery/head_dump.h"
#include "web/recovery/stack_text.h"
#include "web/recovery/throw_trace.h"
#include "web/request_context.h"

namespace chirp::web {

namespace {

constexpr std::string_view kResetColour = "\x1b[0m";

std::string UnknownExceptionText() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown exception";
  return "exception of type " + boost::core::demangle(type->name());
}

// Where the failure being handled was raised, when the thread's throw record belongs to it.
// Otherwise the stack at the catch, from the guard's caller (`guard_return`) outward: frames the
// failure passed through, with no claim about where it began. Either way the record is
// forgotten, so that a later failure cannot be shown with it.
std::vector<void*> RaisedFrames(const void* guard_return) {
  const std::span<void* const> thrown = ThrownStackOfCurrentException();
  std::vector<void*> frames(thrown.begin(), thrown.end());
  if (thrown.empty()) frames = StackFrom(guard_return);
  ClearThrownStack();
  return frames;
}

// The failure being handled, told apart by rethrowing it. A text thrown as it is is the
// failure text itself.
CaughtFailure CurrentFailure() {
  try {
    throw;
  } catch (const Failure& failure) {
    return {failure.Error(), failure.Message()};
  } catch (const std::exception& exception) {
    return {nullptr, exception.what()};
  } catch (const std::string& text) {
    return {nullptr, text};
  } catch (std::string_view text) {
    return {nullptr, std::string(text)};
  } catch (const char* text) {
    return {nullptr, text != nullptr ? std::string(text) : UnknownExceptionText()};
  } catch (...) {
    return {nullptr, UnknownExceptionText()};
  }
}

std::string ReportTime(std::time_t now) {
  std::string text;
  console::AppendDateTime(text, now, " - ");
  return text;
}

}  // namespace

bool IsBrokenConnection(const CaughtFailure& failure) {
  if (dynamic_cast<const base::NetOpError*>(failure.error.get()) == nullptr) return false;
  const base::SyscallError* syscall = base::FindInChain<base::SyscallError>(failure.error.get());
  if (syscall == nullptr) return false;
  const std::string text = base::LowerAscii(syscall->Message());
  return text.find("broken pipe") != std::string::npos || text.find("connection reset by peer") != std::string::npos;
}

void AnswerInternalError(RequestContext& context, const CaughtFailure&) { context.StopWithStatus(500); }

FailureGuardStage::FailureGuardStage(console::Stream& reports, FailureAnswer answer, WallClock clock)
    : logger_(std::make_shared<ReportLogger>(reports)), answer_(std::move(answer)), clock_(std::move(clock)) {}

void FailureGuardStage::operator()(RequestContext& context) const {
  try {
    context.RunNext();
  } catch (...) {
    // The frames first, before anything here can throw and replace the thread's record.
    const Frames frames = RaisedFrames(__builtin_return_address(0));
    Handle(context, CurrentFailure(), frames);
  }
}

void FailureGuardStage::Handle(RequestContext& context, const CaughtFailure& failure, const Frames& frames) const {
  const bool broken = IsBrokenConnection(failure);
  std::string message;
  if (broken) {
    message.append(failure.text).append("\n").append(RequestHeadDump(context.Req())).append(kResetColour);
  } else {
    // The time is read once the rest is built: the first symbol lookup of a process alone
    // takes a good part of a second, and the logger's time stamp that follows should agree.
    const bool with_head = console::InDebugMode();
    const std::string head = with_head ? RequestHeadDump(context.Req()) : std::string();
    const std::string stack = FormatStackText(frames);
    message.append("[Recovery] ").append(ReportTime(clock_())).append(" panic recovered:\n");
    if (with_head) message.append(head).append("\n");
    message.append(failure.text).append("\n").append(stack).append(kResetColour);
  }
  logger_->Write(message);

  if (broken) {
    AddRequestError(context, failure.error);
    context.Stop();
  } else {
    answer_(context, failure);
  }
}

}  // namespace chirp::web

/*
 * Catches whatever the later stages throw, logs it and settles the request. Each kind of exception
 * is reduced to a CaughtFailure plus the stack recorded at the throw, and Handle takes both. A
 * lost connection is logged briefly and the request stopped; any other failure gets a full report
 * and goes to the configured answer.
 */
#include "web/failure_guard.h"

#include <cxxabi.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <typeinfo>

#include <boost/core/demangle.hpp>

#include "console/local_time.h"
#include "console/run_mode.h"
#include "web/failure.h"
#include "web/head_dump.h"
#include "web/request_context.h"
#include "web/stack_text.h"
#include "web/throw_trace.h"

namespace chirp::web {

namespace {

constexpr std::string_view kResetColour = "\x1b[0m";

std::string UnknownExceptionText() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  // The type is available only while an exception is being handled, so this belongs inside a catch
  // block.
  if (type == nullptr) return "unknown exception";
  return "exception of type " + boost::core::demangle(type->name());
}

// A copy of the frames recorded at the raise, before any later throw replaces them.
std::vector<void*> ThrownFrames() {
  std::span<void* const> frames = ThrownStack();
  return {frames.begin(), frames.end()};
}

std::string ReportTime() {
  std::string text;
  console::AppendDateTime(text, std::time(nullptr), " - ");
  return text;
}

}  // namespace

bool IsBrokenConnection(const CaughtFailure& failure) {
  // The outermost error must be the network one, while the system call error may sit deeper in its
  // chain. A failure without an error gives null here and so never counts as a broken connection.
  if (dynamic_cast<const NetOpError*>(failure.error.get()) == nullptr) return false;
  const SyscallError* syscall = FindInChain<SyscallError>(failure.error.get());
  if (syscall == nullptr) return false;
  std::string text = syscall->Message();
  // Lowers ASCII letters only, so "Broken pipe" matches the search below.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text.find("broken pipe") != std::string::npos || text.find("connection reset by peer") != std::string::npos;
}

void AnswerInternalError(RequestContext& context, const CaughtFailure&) { context.StopWithStatus(500); }

FailureGuardStage::FailureGuardStage(console::Stream& reports, FailureAnswer answer)
    : logger_(std::make_shared<ReportLogger>(reports)), answer_(std::move(answer)) {}

void FailureGuardStage::operator()(RequestContext& context) const {
  // Each handler takes the record of the throw first, before anything else can throw.
  try {
    context.RunNext();
  } catch (const Failure& failure) {
    // This handler has to precede the std::exception one, which would also match a Failure and
    // lose its error.
    Handle(context, {failure.Error(), failure.Message()}, ThrownFrames());
  } catch (const std::exception& exception) {
    Handle(context, {nullptr, exception.what()}, ThrownFrames());
  } catch (...) {
    Handle(context, {nullptr, UnknownExceptionText()}, ThrownFrames());
  }
}

void FailureGuardStage::Handle(RequestContext& context, const CaughtFailure& failure, const Frames& frames) const {
  const bool broken = IsBrokenConnection(failure);
  std::string message;
  if (broken) {
    // No stack is added here, because the cause is the connection and not the code.
    message.append(failure.text).append("\n").append(RequestHeadDump(context.Req())).append(kResetColour);
  } else {
    message.append("[Recovery] ").append(ReportTime()).append(" panic recovered:\n");
    if (console::InDebugMode()) message.append(RequestHeadDump(context.Req())).append("\n");
    message.append(failure.text).append("\n").append(FormatStackText(frames)).append(kResetColour);
  }
  // Logged before answering, so the report exists even if the answer fails.
  logger_->Write(message);

  if (broken) {
    // The peer is gone, so the error is recorded and no answer is attempted.
    AddRequestError(context, failure.error);
    context.Stop();
  } else {
    answer_(context, failure);
  }
}

}  // namespace chirp::web

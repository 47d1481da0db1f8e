#include "console/run_mode.h"

#include <cstdlib>
#include <string>

#include <boost/stacktrace.hpp>

#include "console/stream.h"

namespace chirp::console {

namespace {
// Written once before any other thread starts, then only read.
RunMode current_mode = RunMode::kDebug;

// The calling thread's stack from the frame whose return address is `first` outward (all of
// it when no frame has that address), one " N# function at file:line" line per frame.
std::string StackTextFrom(const void* first) {
  const boost::stacktrace::stacktrace trace(0, 64);
  std::size_t begin = 0;
  while (begin < trace.size() && trace[begin].address() != first) ++begin;
  if (begin == trace.size()) begin = 0;
  std::string text;
  for (std::size_t i = begin; i < trace.size(); ++i) {
    const std::size_t number = i - begin;
    if (number < 10) text += ' ';
    text += std::to_string(number);
    text += "# ";
    // Looked up one byte back: a return address follows its call, and may already belong to
    // the next line or, after a call that does not return, to the next function.
    const auto* address = static_cast<const char*>(trace[i].address());
    text += boost::stacktrace::to_string(boost::stacktrace::frame(address - 1));
    text += '\n';
  }
  return text;
}

// Not inlined, so that its return address marks the stop in SelectRunMode, where the stack
// of the report begins.
[[noreturn, gnu::noinline]] void StopForUnknownMode(std::string_view name) {
  std::string report = "fatal: chirp mode unknown: ";
  report.append(name);
  report.append(" (available mode: debug release test)\n\nstack:\n");
  report.append(StackTextFrom(__builtin_return_address(0)));
  Stderr().Write(report);
  std::_Exit(2);
}
}  // namespace

bool ParseRunMode(std::string_view name, RunMode& mode) {
  if (name.empty() || name == "debug") {
    mode = RunMode::kDebug;
  } else if (name == "release") {
    mode = RunMode::kRelease;
  } else if (name == "test") {
    mode = RunMode::kTest;
  } else {
    return false;
  }
  return true;
}

void SelectRunMode(std::string_view name) {
  if (!ParseRunMode(name, current_mode)) StopForUnknownMode(name);
}

RunMode CurrentRunMode() { return current_mode; }

bool InDebugMode() { return current_mode == RunMode::kDebug; }

}  // namespace chirp::console

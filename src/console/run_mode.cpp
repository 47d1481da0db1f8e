#include "console/run_mode.h"

#include <cstdlib>
#include <string>

#include <boost/stacktrace.hpp>

#include "console/stream.h"

namespace chirp::console {

namespace {
// Written once before any other thread starts, then only read.
RunMode current_mode = RunMode::kDebug;

[[noreturn]] void StopForUnknownMode(std::string_view name) {
  std::string report = "fatal: chirp mode unknown: ";
  report.append(name);
  report.append(" (available mode: debug release test)\n\nstack:\n");
  report.append(boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64)));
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

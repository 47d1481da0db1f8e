// A run mode for one scope of a test.
#pragma once

#include <string_view>

#include "console/run_mode.h"

namespace chirp::testing {

// Sets the run mode and puts the one before back when the scope ends, also when a failed
// assertion leaves the test early, so that the next test starts in the mode this one found.
class ScopedRunMode {
 public:
  explicit ScopedRunMode(std::string_view name) : previous_(console::CurrentRunMode()) {
    console::SelectRunMode(name);
  }
  ~ScopedRunMode() { console::SelectRunMode(Name(previous_)); }
  ScopedRunMode(const ScopedRunMode&) = delete;
  ScopedRunMode& operator=(const ScopedRunMode&) = delete;

 private:
  static std::string_view Name(console::RunMode mode) {
    switch (mode) {
      case console::RunMode::kRelease: return "release";
      case console::RunMode::kTest: return "test";
      case console::RunMode::kDebug: break;
    }
    return "debug";
  }

  console::RunMode previous_;
};

}  // namespace chirp::testing

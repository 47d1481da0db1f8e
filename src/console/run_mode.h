// The run mode, chosen once at start from CHIRP_MODE and fixed for the life of the process.
#pragma once

#include <string_view>

namespace chirp::console {

enum class RunMode { kDebug, kRelease, kTest };

// Sets the run mode from a mode name: empty means debug; "debug", "release" and "test"
// match exactly. Any other name stops the program with a report and exit status 2.
void SelectRunMode(std::string_view name);

// Reads a mode name as SelectRunMode does into `mode`; false, with `mode` untouched, for an
// unknown name.
bool ParseRunMode(std::string_view name, RunMode& mode);

RunMode CurrentRunMode();
bool InDebugMode();

}  // namespace chirp::console

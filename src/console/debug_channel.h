// The debug channel: start-up and diagnostic lines on standard output, in debug mode only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "console/run_mode.h"

namespace chirp::console {

// Builds one debug message: the debug prefix, then the format (given a final line feed
// when it lacks one) filled with the arguments.
std::string FormatDebugLine(std::string_view format, std::initializer_list<base::FormatArg> args);

// Writes one debug message in a single write; outside debug mode it does nothing, and the
// arguments are not formatted.
template <class... Args>
void WriteDebugLine(std::string_view format, const Args&... args);

// Writes "<debug prefix>[ERROR] <message>\n" to standard error, in debug mode only, when
// there is an error.
void WriteDebugError(const std::optional<std::string>& message);

void WriteDebugMessage(const std::string& message);

template <class... Args>
void WriteDebugLine(std::string_view format, const Args&... args) {
  if (!InDebugMode()) return;
  WriteDebugMessage(FormatDebugLine(format, {base::FormatArg(args)...}));
}

}  // namespace chirp::console

/*
 * Builds prefixed debug lines as complete strings, so each goes out in a single Write;
 * WriteDebugMessage does not check the mode itself.
 */
#include "console/debug_channel.h"

#include "console/stream.h"
#include "console/tag.h"

namespace chirp::console {

std::string FormatDebugLine(std::string_view format, std::initializer_list<base::FormatArg> args) {
  std::string message(kDebugPrefix);
  base::AppendFormatted(message, format, args);
  // Looks at the format, not the result, so a line feed ending the last argument does not count.
  if (format.empty() || format.back() != '\n') message.push_back('\n');
  return message;
}

void WriteDebugMessage(const std::string& message) { Stdout().Write(message); }

void WriteDebugError(const std::optional<std::string>& message) {
  if (!message || !InDebugMode()) return;
  std::string line(kDebugPrefix);
  line.append("[ERROR] ").append(*message).push_back('\n');
  Stderr().Write(line);
}

}  // namespace chirp::console

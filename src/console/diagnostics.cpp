/*
 * Puts the local date and time in front of a message and sends it to standard error.
 */
#include "console/diagnostics.h"

#include <ctime>
#include <string>

#include "console/local_time.h"
#include "console/stream.h"

namespace chirp::console {

void WriteDiagnostic(std::string_view text) { Stderr().Write(DiagnosticLine(text)); }

std::string DiagnosticLine(std::string_view text) {
  std::string line;
  // 19 characters of date and time, a space and the line feed.
  line.reserve(21 + text.size());
  AppendDateTime(line, std::time(nullptr), " ");
  line.push_back(' ');
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace chirp::console

#include "console/diagnostics.h"

#include <ctime>
#include <string>

#include "console/local_time.h"
#include "console/stream.h"

namespace chirp::console {

void WriteDiagnostic(std::string_view text) {
  std::string line;
  line.reserve(21 + text.size());
  AppendDateTime(line, std::time(nullptr), " ");
  line.push_back(' ');
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  Stderr().Write(line);
}

}  // namespace chirp::console

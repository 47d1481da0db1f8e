// The server's own diagnostic lines on standard error: "YYYY/MM/DD hh:mm:ss <text>\n".
#pragma once

#include <string>
#include <string_view>

namespace chirp::console {

void WriteDiagnostic(std::string_view text);
// The line WriteDiagnostic writes, for a writer that has to bypass the stream's batching.
std::string DiagnosticLine(std::string_view text);

}  // namespace chirp::console

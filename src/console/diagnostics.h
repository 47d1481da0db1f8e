// The server's own diagnostic lines on standard error: "YYYY/MM/DD hh:mm:ss <text>\n".
#pragma once

#include <string_view>

namespace chirp::console {

void WriteDiagnostic(std::string_view text);

}  // namespace chirp::console

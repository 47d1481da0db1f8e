// The tag word that opens every debug and access-log line.
#pragma once

#include <string_view>

namespace chirp::console {

inline constexpr std::string_view kTagWord = "CHIRP";
inline constexpr std::string_view kDebugPrefix = "[CHIRP-debug] ";
inline constexpr const char* kModeVariable = "CHIRP_MODE";

}  // namespace chirp::console

// Resolves a listen address ":port" to a port number. A port is decimal digits with a
// value up to 65535; other text is looked up as a TCP service name ("http" is 80).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace chirp::server {

// Sets `port` and returns null, or returns the error that makes listening fail.
base::ErrorPtr ResolveListenPort(std::string_view address, std::uint16_t& port);

}  // namespace chirp::server

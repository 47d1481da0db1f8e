// The head of a request written back in HTTP/1.x wire form, for failure reports, with the
// values of Authorization, Proxy-Authorization and Cookie fields masked as "*".
#pragma once

#include <string>

#include "web/request.h"

namespace chirp::web {

// The request line; Host (unless the target is in absolute form), Transfer-Encoding and
// "Connection: close" from the parsed request; then the other fields under canonical names
// ("X-Forwarded-For"), sorted by name with values of one name in the order received, CR and
// LF in values made spaces and the values trimmed; every line ended by CR LF, then an empty one.
std::string RequestHeadDump(const Request& request);

}  // namespace chirp::web

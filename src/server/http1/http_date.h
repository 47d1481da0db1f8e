// The Date field value (IMF-fixdate, GMT), formatted at most once a second per thread.
#pragma once

#include <string_view>

namespace chirp::server {

std::string_view HttpDateNow();

}  // namespace chirp::server

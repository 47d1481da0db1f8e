// Local wall-clock time to the second. The conversion runs at most once a second per
// thread; the same second is served from a per-thread cache.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace chirp::console {

struct LocalDateTime {
  int year, month, day, hour, minute, second;
};

const LocalDateTime& LocalTimeOf(std::time_t when);

// "YYYY/MM/DD" + between + "hh:mm:ss", every part zero-filled.
void AppendDateTime(std::string& out, std::time_t when, std::string_view between);
// The same text from the per-thread cache; valid until the thread's next call.
std::string_view DateTimeText(std::time_t when, std::string_view between);

}  // namespace chirp::console

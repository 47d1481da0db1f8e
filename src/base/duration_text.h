// Durations written for people: 850ns, 523.1µs, 1.5ms, 1m15.5s, 26h3m4s.
#pragma once

#include <cstdint>
#include <string>

namespace chirp::base {

// Appends the text form of a duration: the largest fitting unit among ns, µs, ms and s
// with exact fraction digits (trailing zeros dropped); from one minute on, whole hours
// and minutes in front of the seconds. Zero is "0s"; negative values get a leading "-".
void AppendDuration(std::string& out, std::int64_t nanoseconds);

// Drops the part below one second from durations of more than one minute, where that
// precision is noise; shorter durations come back unchanged.
std::int64_t CutToWholeSecondsAboveMinute(std::int64_t nanoseconds);

}  // namespace chirp::base

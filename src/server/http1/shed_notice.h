// The line on standard error that says connections were shed because the memory for request
// input ran out. An attack sheds thousands of connections; one line every 10 s at most
// says so without flooding the log, and counts those shed since the line before.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace chirp::server {

class ShedNotice {
 public:
  static constexpr std::chrono::seconds kInterval{10};

  // A connection was shed at `now` under a bound of `bound` bytes: the line to write, or
  // nothing while the last line is less than kInterval old (this one is counted for the next).
  std::optional<std::string> OnShed(std::chrono::steady_clock::time_point now, std::size_t bound);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t unreported_ = 0;
};

// Counts a connection shed by any loop and writes the notice when one is due.
void ReportShed(std::size_t bound);

}  // namespace chirp::server

// Writes failure reports: "\n\n\x1b[31m", the local date and time, the message and a final
// line feed, each report one write under the logger's lock, from a reused buffer.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "console/stream.h"

namespace chirp::web {

class ReportLogger {
 public:
  static constexpr std::string_view kPrefix = "\n\n\x1b[31m";

  explicit ReportLogger(console::Stream& out) : out_(out) {}

  void Write(std::string_view message);

 private:
  console::Stream& out_;
  std::mutex mutex_;
  std::string buffer_;
};

}  // namespace chirp::web

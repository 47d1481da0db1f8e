/*
 * Assembles a whole report before its single write, so that threads sharing one logger cannot mix
 * their reports.
 */
#include "web/recovery/report_logger.h"

#include <ctime>

#include "console/local_time.h"

namespace chirp::web {

void ReportLogger::Write(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::lock_guard lock(mutex_);
  buffer_.clear();
  buffer_.append(kPrefix);
  console::AppendDateTime(buffer_, now, " ");
  buffer_.push_back(' ');
  buffer_.append(message);
  // The empty check comes first because back() on an empty view is undefined.
  if (message.empty() || message.back() != '\n') buffer_.push_back('\n');
  out_.Write(buffer_);
}

}  // namespace chirp::web

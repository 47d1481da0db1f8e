/*
 * Counts shed connections and, when enough time has passed, turns the count into one diagnostic
 * line. The loops share a single notice behind a mutex, so its count and interval cover the whole
 * process.
 */
#include "server/http1/shed_notice.h"

#include <mutex>

#include "base/decimal.h"
#include "console/diagnostics.h"

namespace chirp::server {

std::optional<std::string> ShedNotice::OnShed(std::chrono::steady_clock::time_point now, std::size_t bound) {
  ++unreported_;
  // The count has already gone up, so a silent call is reported later: sheds at 0 s, 3 s and 10 s
  // give "1 connection", nothing, then "2 connections since the last notice".
  if (last_ && now - *last_ < kInterval) return std::nullopt;
  const bool first = !last_;
  last_ = now;
  std::string line = "http: request input reached its memory bound of ";
  base::AppendDecimal(line, bound);
  line += " bytes: shed ";
  base::AppendDecimal(line, unreported_);
  line += unreported_ == 1 ? " connection" : " connections";
  line += first ? "" : " since the last notice";
  line += " holding the largest unfinished input, answered 503";
  unreported_ = 0;
  return line;
}

void ReportShed(std::size_t bound) {
  // Shedding is rare and costs a connection; a lock shared by the loops is cheap beside it.
  static std::mutex mutex;
  static ShedNotice notice;
  std::optional<std::string> line;
  {
    std::lock_guard lock(mutex);
    line = notice.OnShed(std::chrono::steady_clock::now(), bound);
  }
  // Written after the lock is released, so a slow write does not hold up another loop's count.
  if (line) console::WriteDiagnostic(*line);
}

}  // namespace chirp::server

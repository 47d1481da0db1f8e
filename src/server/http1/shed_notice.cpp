/*
 * Counts connections shed, refused or closed for room and turns the counts into rate-limited
 * diagnostic lines. ShedNotice holds the timing and wording and does no locking of its own; one
 * ProcessNotice per kind wraps it with a mutex and an atomic copy of its deadline. A report counts
 * under the lock, publishes the deadline, and writes any line after unlocking. Loops read the
 * published deadlines without a lock, cut their waits to the earliest through LimitWait, then call
 * WriteDueShedNotice to write what has fallen due.
 */
#include "server/http1/shed_notice.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "base/decimal.h"
#include "console/diagnostics.h"

namespace chirp::server {

// With a 10 s interval, a shed at 0 s yields a line at once; sheds at 3 s and 7 s are only
// counted, and the deadline becomes 10 s. A shed or a TakeDue from then on yields one line for all
// counted since.
std::optional<std::string> ShedNotice::OnShed(Clock::time_point now, std::size_t bound) {
  ++unreported_;
  bound_ = bound;
  if (last_ && now - *last_ < interval_) return std::nullopt;
  return Line(now, !last_);
}

std::optional<std::string> ShedNotice::TakeDue(Clock::time_point now) {
  // A nonzero count implies last_ is set, since the first OnShed goes through Line; the zero test
  // must therefore come before the dereference.
  if (unreported_ == 0 || now - *last_ < interval_) return std::nullopt;
  return Line(now, false);
}

std::optional<ShedNotice::Clock::time_point> ShedNotice::Deadline() const {
  if (unreported_ == 0) return std::nullopt;
  return *last_ + interval_;
}

std::string ShedNotice::Line(Clock::time_point now, bool first) {
  // Set before anything allocates: if building the text throws, the count stays and Deadline still
  // has a time to add the interval to.
  last_ = now;
  const bool shed = what_ == What::kShed;
  std::string line = shed ? "http: request input reached its memory bound of " : "http: memory held for clients reached its bound of ";
  base::AppendDecimal(line, bound_);
  line += shed ? " bytes: shed " : what_ == What::kRefused ? " bytes: refused " : " bytes: closed ";
  base::AppendDecimal(line, unreported_);
  line += unreported_ == 1 ? " connection" : " connections";
  line += first ? "" : " since the last notice";
  switch (what_) {
    case What::kShed:
      line += " holding the largest unfinished input, answered 503";
      break;
    case What::kRefused:
      line += " at accept, closed at once";
      break;
    case What::kClosedForOutput:
      line += " holding the most answers their clients did not read";
      break;
  }
  // Cleared only once the text is complete, so a failed allocation loses no count.
  unreported_ = 0;
  return line;
}

namespace {

// Shedding is rare and costs a connection; a lock shared by the loops is cheap beside it.
// The loops' turns read only `due`: the deadline's ticks, 0 while nothing is pending.
struct ProcessNotice {
  explicit ProcessNotice(ShedNotice::What what) : notice(ShedNotice::kInterval, what) {}

  std::mutex mutex;
  ShedNotice notice;
  std::atomic<ShedNotice::Clock::rep> due{0};

  // Under the lock: `due` follows the notice.
  void Publish() {
    const auto deadline = notice.Deadline();
    // A deadline of 0 ticks or less is raised to 1, because 0 means nothing is pending. Relaxed
    // order is enough: the value is only a hint, and the notice itself is read under the mutex.
    due.store(deadline ? std::max<ShedNotice::Clock::rep>(deadline->time_since_epoch().count(), 1) : 0,
              std::memory_order_relaxed);
  }
};

constexpr ShedNotice::What kEveryWhat[] = {ShedNotice::What::kShed, ShedNotice::What::kRefused,
                                          ShedNotice::What::kClosedForOutput};

ProcessNotice& Process(ShedNotice::What what) {
  static ProcessNotice shed(ShedNotice::What::kShed);
  static ProcessNotice refused(ShedNotice::What::kRefused);
  static ProcessNotice closed(ShedNotice::What::kClosedForOutput);
  switch (what) {
    case ShedNotice::What::kShed:
      return shed;
    case ShedNotice::What::kRefused:
      return refused;
    case ShedNotice::What::kClosedForOutput:
      break;
  }
  return closed;
}

void Report(ShedNotice::What what, std::size_t bound) {
  ProcessNotice& process = Process(what);
  // Called where memory has run out: a line that cannot be made now leaves its count for the
  // next, rather than throw out of the loop.
  try {
    std::optional<std::string> line;
    {
      std::lock_guard lock(process.mutex);
      line = process.notice.OnShed(ShedNotice::Clock::now(), bound);
      process.Publish();
    }
    if (line) console::WriteDiagnostic(*line);
  } catch (const std::bad_alloc&) {
    // Unwinding has released the first lock. The count may have changed before the throw skipped
    // Publish, so the deadline is published here.
    std::lock_guard lock(process.mutex);
    process.Publish();
  }
}

std::optional<ShedNotice::Clock::time_point> Due(const ProcessNotice& process) {
  const auto ticks = process.due.load(std::memory_order_relaxed);
  if (ticks == 0) return std::nullopt;
  return ShedNotice::Clock::time_point(ShedNotice::Clock::duration(ticks));
}

void WriteDue(ProcessNotice& process) {
  const auto due = Due(process);
  if (!due) return;
  const auto now = ShedNotice::Clock::now();
  if (now < *due) return;
  std::optional<std::string> line;
  {
    // Every loop woken for the deadline comes here; the first takes the line.
    std::lock_guard lock(process.mutex);
    // TakeDue checks again under the lock, as another loop may have written the line since the
    // unlocked look; it then returns nothing.
    line = process.notice.TakeDue(now);
    process.Publish();
  }
  if (line) console::WriteDiagnostic(*line);
}

}  // namespace

void ReportShed(std::size_t bound) { Report(ShedNotice::What::kShed, bound); }

void ReportRefused(std::size_t bound) { Report(ShedNotice::What::kRefused, bound); }

void ReportClosedForOutput(std::size_t bound) { Report(ShedNotice::What::kClosedForOutput, bound); }

std::optional<ShedNotice::Clock::time_point> ShedNoticeDue() {
  std::optional<ShedNotice::Clock::time_point> earliest;
  for (const auto what : kEveryWhat) {
    const auto due = Due(Process(what));
    if (due && (!earliest || *due < *earliest)) earliest = due;
  }
  return earliest;
}

void WriteDueShedNotice() {
  for (const auto what : kEveryWhat) WriteDue(Process(what));
}

void SetShedNoticeInterval(ShedNotice::Clock::duration interval) {
  for (const auto what : kEveryWhat) {
    ProcessNotice& process = Process(what);
    std::lock_guard lock(process.mutex);
    // Replacing the notice drops its pending count and last time, so the next report writes at
    // once.
    process.notice = ShedNotice(interval, what);
    process.Publish();
  }
}

std::optional<std::chrono::nanoseconds> LimitWait(ShedNotice::Clock::time_point now,
                                                  std::optional<ShedNotice::Clock::time_point> due,
                                                  std::optional<std::chrono::nanoseconds> own) {
  if (!due) return own;
  // An overdue count gives zero, not a negative wait. With an own limit of 5 s and 2 s left, the
  // result is 2 s.
  const auto left = std::max<std::chrono::nanoseconds>(*due - now, std::chrono::nanoseconds::zero());
  return own ? std::min(*own, left) : left;
}

}  // namespace chirp::server

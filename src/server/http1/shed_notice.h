// The lines on standard error that say connections were shed because the memory budget ran
// out, closed for room because they held the most unsent answers, or refused at accept because
// it had no room and nothing could be shed. An attack
// sheds or refuses thousands of connections; one line of each every 10 s at most says so
// without flooding the log, and counts those since the line before. A count left when the
// shedding stops is written once the 10 s have passed, by whichever loop wakes first: the
// loops bound their waits while one is pending, and only then.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace chirp::server {

class ShedNotice {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{10};

  // What the line counts: connections shed, refused at accept, or closed holding unsent answers.
  enum class What { kShed, kRefused, kClosedForOutput };

  explicit ShedNotice(Clock::duration interval = kInterval, What what = What::kShed)
      : interval_(interval), what_(what) {}

  // A connection was shed at `now` under a bound of `bound` bytes: the line to write, or
  // nothing while the last line is less than the interval old (this one is counted for the next).
  std::optional<std::string> OnShed(Clock::time_point now, std::size_t bound);
  // The line for the connections counted since the last line, once the interval since it
  // has passed at `now`; nothing when none are counted or it has not.
  std::optional<std::string> TakeDue(Clock::time_point now);
  // When the counted connections' line is due; nothing when none are counted.
  std::optional<Clock::time_point> Deadline() const;

 private:
  std::string Line(Clock::time_point now, bool first);

  Clock::duration interval_;
  What what_;
  std::optional<Clock::time_point> last_;
  std::uint64_t unreported_ = 0;
  std::size_t bound_ = 0;  // at the last shed counted
};

// Counts a connection shed by any loop and writes the notice when one is due.
void ReportShed(std::size_t bound);
// Counts a connection refused at accept by any loop, and writes that notice when one is due.
void ReportRefused(std::size_t bound);
// Counts a connection closed for room as the one holding the most unsent answers, likewise.
void ReportClosedForOutput(std::size_t bound);
// When the process's count of shed or refused connections is due to be written (the earlier
// of the two); nothing when no count is pending. One atomic load: a loop reads it each turn before it waits.
std::optional<ShedNotice::Clock::time_point> ShedNoticeDue();
// Writes the pending count's line once it is due; called by the loops after each wait.
void WriteDueShedNotice();
// Sets the interval of the process's notice; for a test server, before it serves.
void SetShedNoticeInterval(ShedNotice::Clock::duration interval);

// How long a loop may wait at `now`: its own limit (nothing: without limit), cut to the
// time left until a pending count is `due` (none left: 0). Without a count pending, the
// loop's own limit stands, so an idle server is not woken.
std::optional<std::chrono::nanoseconds> LimitWait(ShedNotice::Clock::time_point now,
                                                  std::optional<ShedNotice::Clock::time_point> due,
                                                  std::optional<std::chrono::nanoseconds> own);

}  // namespace chirp::server

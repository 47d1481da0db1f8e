// The shed notice on a clock the test sets: the first shed is said at once, later ones are
// counted, and the count is written once the interval since the last line has passed,
// whether or not another shed comes; and how long a loop may wait while a count is pending.
#include "server/http1/shed_notice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace chirp::testing {
namespace {

using namespace std::chrono_literals;
using server::ShedNotice;
using Clock = ShedNotice::Clock;

// kShed reports one more shed through OnShed; kDue adds nothing and only asks TakeDue whether a
// pending count can be written by now.
enum class Step { kShed, kDue };

struct Row {
  Clock::duration at;  // since the first shed
  Step step;
  const char* line;                           // a part of the line written; null: none
  std::optional<Clock::duration> deadline;    // after the step, since the first shed
};

// Plays the rows in order on one notice, so each row builds on the count and the last line's time
// left by the rows before it. Time is passed in with each call, so nothing sleeps.
void Follow(ShedNotice& notice, Clock::time_point start, std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(row.at).count();
    SCOPED_TRACE((row.step == Step::kShed ? "shed at +" : "due at +") + std::to_string(at) + " ms");
    const auto line = row.step == Step::kShed ? notice.OnShed(start + row.at, 4096) : notice.TakeDue(start + row.at);
    if (row.line == nullptr) {
      // The line is dereferenced only when the expectation fails, which is when there is one.
      EXPECT_FALSE(line) << *line;
    } else {
      // A failure here returns from Follow, so the empty line is not dereferenced and the rows
      // after it do not run.
      ASSERT_TRUE(line);
      EXPECT_NE(line->find(row.line), std::string::npos) << *line;
      EXPECT_NE(line->find("bound of 4096 bytes"), std::string::npos) << *line;
    }
    // Read after the step, so it shows what the step left pending: a step that writes the count
    // must also clear the deadline.
    const auto deadline = notice.Deadline();
    if (row.deadline) {
      ASSERT_TRUE(deadline);
      EXPECT_EQ(*deadline, start + *row.deadline);
    } else {
      EXPECT_FALSE(deadline) << "a deadline with no count pending";
    }
  }
}

const auto kStart = Clock::time_point{} + 1h;

// The line at 0 s opens an interval to 10 s, in which the sheds at 1 s and 5 s wait as a count of
// 2. The shed at 31 s is 21 s after the last line and is written at once; the one at 32 s then
// waits until 31 + 10 = 41 s.
TEST(ShedNotice, WritesTheCountPendingAfterABurstOnceTheIntervalHasPassed) {
  ShedNotice notice;
  Follow(notice, kStart,
         {
             {0s, Step::kDue, nullptr, std::nullopt},
             {0s, Step::kShed, "shed 1 connection holding", std::nullopt},
             {1s, Step::kShed, nullptr, 10s},
             {5s, Step::kShed, nullptr, 10s},
             {9900ms, Step::kDue, nullptr, 10s},
             {10s, Step::kDue, "shed 2 connections since the last notice", std::nullopt},
             {10s, Step::kDue, nullptr, std::nullopt},
             {30s, Step::kDue, nullptr, std::nullopt},
             // Counted from the last line, whichever wrote it.
             {31s, Step::kShed, "shed 1 connection since the last notice", std::nullopt},
             {32s, Step::kShed, nullptr, 41s},
             {45s, Step::kDue, "shed 1 connection since the last notice", std::nullopt},
         });
}

// The shed that writes the line is in its count: 1 s, 9.999 s and 10 s make 3. That line starts
// the next interval, so the shed at 19 s is due at 20 s.
TEST(ShedNotice, AShedOnceTheIntervalHasPassedWritesTheCountItself) {
  ShedNotice notice;
  Follow(notice, kStart,
         {
             {0s, Step::kShed, "shed 1 connection holding", std::nullopt},
             {1s, Step::kShed, nullptr, 10s},
             {9999ms, Step::kShed, nullptr, 10s},
             {10s, Step::kShed, "shed 3 connections since the last notice", std::nullopt},
             {19s, Step::kShed, nullptr, 20s},
             {20s, Step::kShed, "shed 2 connections since the last notice", std::nullopt},
         });
}

// With 500 ms given, the count is still held at 499 ms and written at 500 ms.
TEST(ShedNotice, TakesItsIntervalFromItsMaker) {
  ShedNotice notice(500ms);
  Follow(notice, kStart,
         {
             {0s, Step::kShed, "shed 1 connection holding", std::nullopt},
             {100ms, Step::kShed, nullptr, 500ms},
             {499ms, Step::kDue, nullptr, 500ms},
             {500ms, Step::kDue, "shed 1 connection since the last notice", std::nullopt},
         });
}

// Only the wording differs from sheds: the refusal at 1 s waits for 10 s, where the next one
// writes both.
TEST(ShedNotice, RefusalsAreCountedInALineOfTheirOwn) {
  ShedNotice notice(ShedNotice::kInterval, ShedNotice::What::kRefused);
  Follow(notice, kStart,
         {
             {0s, Step::kShed, "refused 1 connection at accept, closed at once", std::nullopt},
             {1s, Step::kShed, nullptr, 10s},
             {10s, Step::kShed, "refused 2 connections since the last notice at accept", std::nullopt},
         });
}

// The wait is the shorter of the loop's own limit and the time left until the count is due, and
// not below zero: due in 3 s with a limit of 5 ms gives 5 ms, overdue by 1 s gives 0.
TEST(LimitWait, IsBoundedOnlyWhileACountIsPending) {
  const auto now = kStart;
  // Empty stands for no limit, unlike 0ns, which is a loop that does not wait at all.
  const std::optional<std::chrono::nanoseconds> forever;
  struct Case {
    const char* name;
    std::optional<Clock::time_point> due;
    std::optional<std::chrono::nanoseconds> own;
    std::optional<std::chrono::nanoseconds> limit;
  };
  const Case cases[] = {
      {"idle: waits without limit", std::nullopt, forever, forever},
      {"nothing pending: the loop's own limit", std::nullopt, 5ms, 5ms},
      {"nothing pending: a loop that does not wait", std::nullopt, 0ns, 0ns},
      {"pending: until it is due", now + 3s, forever, 3s},
      {"pending later than the loop's own limit", now + 3s, 5ms, 5ms},
      {"pending sooner than the loop's own limit", now + 2ms, 5ms, 2ms},
      {"pending and due now", now, forever, 0ns},
      {"pending and overdue", now - 1s, forever, 0ns},
      {"pending, and a loop that does not wait", now + 3s, 0ns, 0ns},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server::LimitWait(now, c.due, c.own), c.limit) << c.name;
  }
}

}  // namespace
}  // namespace chirp::testing

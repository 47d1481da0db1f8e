// How many accepts an epoll loop tries on a report of its listener. A report that finds the
// queue empty sets the limit to what it took; only reports on consecutive turns that each
// used the limit up (a queue, not a steady trickle) double it, and never past the most.
#include "server/epoll/accept_limit.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace chirp::testing {
namespace {

constexpr int kUsedUp = -1;  // every try took a connection
constexpr int kPaused = -2;  // a failed accept paused accepting: neither emptied nor used up

// One report: on `turn`, the limit it is given, and how it ends (kUsedUp, kPaused, or the
// connections taken before an accept found the queue empty).
struct Report {
  std::size_t turn;
  int limit;
  int ending;
};

struct Case {
  const char* what;
  std::vector<Report> reports;
};

TEST(AcceptLimitTest, LearnsFromHowEachReportEnds) {
  const Case cases[] = {
      {"a queue seen on three consecutive turns doubles the limit",
       {{10, 1, kUsedUp}, {11, 1, kUsedUp}, {12, 2, kUsedUp}}},
      {"the doubling report starts the next count: two more turns double it again",
       {{10, 1, kUsedUp}, {11, 1, kUsedUp}, {12, 2, kUsedUp}, {13, 2, kUsedUp}, {14, 4, kUsedUp}}},
      {"reports on turns that are not consecutive do not grow it",
       {{10, 1, kUsedUp}, {12, 1, kUsedUp}, {14, 1, kUsedUp}, {16, 1, kUsedUp}}},
      {"a skipped turn starts the count again",
       {{10, 1, kUsedUp}, {12, 1, kUsedUp}, {13, 1, kUsedUp}, {14, 2, kUsedUp}}},
      {"a report that empties the queue breaks the run",
       {{10, 1, kUsedUp}, {11, 1, 0}, {12, 1, kUsedUp}, {13, 1, kUsedUp}, {14, 2, kUsedUp}}},
      {"a paused report breaks the run",
       {{10, 1, kUsedUp}, {11, 1, kPaused}, {12, 1, kUsedUp}, {13, 1, kUsedUp}, {14, 2, kUsedUp}}},
      {"an accept that empties the queue sets the limit to what was taken",
       {{10, 1, kUsedUp}, {11, 1, kUsedUp}, {12, 2, kUsedUp}, {13, 2, kUsedUp}, {14, 4, kUsedUp},
        {15, 4, kUsedUp}, {16, 8, 3}, {18, 3, kUsedUp}, {20, 3, 2}, {22, 2, kUsedUp}}},
      {"an accept that empties the queue at once leaves a limit of 1",
       {{10, 1, kUsedUp}, {11, 1, kUsedUp}, {12, 2, kUsedUp}, {13, 2, 0}, {14, 1, kUsedUp}}},
      {"a learnt limit stays over quiet turns",
       {{10, 1, kUsedUp}, {11, 1, kUsedUp}, {12, 2, kUsedUp}, {13, 2, kUsedUp}, {14, 4, 2}, {20, 2, kUsedUp},
        {40, 2, kUsedUp}, {60, 2, kUsedUp}}},
      {"the limit stops at 64",
       {{10, 1, kUsedUp},  {11, 1, kUsedUp},  {12, 2, kUsedUp},  {13, 2, kUsedUp},  {14, 4, kUsedUp},
        {15, 4, kUsedUp},  {16, 8, kUsedUp},  {17, 8, kUsedUp},  {18, 16, kUsedUp}, {19, 16, kUsedUp},
        {20, 32, kUsedUp}, {21, 32, kUsedUp}, {22, 64, kUsedUp}, {23, 64, kUsedUp}, {24, 64, kUsedUp},
        {25, 64, kUsedUp}, {26, 64, kUsedUp}}},
      {"a limit that would double past 64 stops at it",
       {{10, 1, kUsedUp},  {11, 1, kUsedUp},  {12, 2, kUsedUp},  {13, 2, kUsedUp},  {14, 4, 3},
        {16, 3, kUsedUp},  {17, 3, kUsedUp},  {18, 6, kUsedUp},  {19, 6, kUsedUp},  {20, 12, kUsedUp},
        {21, 12, kUsedUp}, {22, 24, kUsedUp}, {23, 24, kUsedUp}, {24, 48, kUsedUp}, {25, 48, kUsedUp},
        {26, 64, kUsedUp}, {27, 64, kUsedUp}, {28, 64, kUsedUp}}},
  };
  static_assert(server::AcceptLimit::kMost == 64);
  for (const Case& c : cases) {
    server::AcceptLimit limit;
    for (const Report& report : c.reports) {
      EXPECT_EQ(limit.ForTurn(report.turn), report.limit) << c.what << ", turn " << report.turn;
      if (report.ending == kUsedUp) {
        limit.UsedUp(report.turn);
      } else if (report.ending >= 0) {
        ASSERT_LT(report.ending, report.limit) << c.what << ": the table's report took more than its limit";
        limit.Emptied(report.ending);
      }
    }
  }
}

}  // namespace
}  // namespace chirp::testing

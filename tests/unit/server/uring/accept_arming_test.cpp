// How many accepts follow one that opened a connection. A kernel that never reports a queue
// behind an accept (before 6.10) must still let a burst be taken in a few turns, so silence
// means "none queued" only after the kernel has been seen to report one.
#include "server/uring/accept_arming.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace chirp::testing {
namespace {

constexpr std::size_t kMost = 8;

TEST(AcceptArmingTest, AfterTheKernelHasReportedAQueue) {
  struct Case {
    std::size_t others_armed;
    bool more_queued;
    std::size_t armed;
  };
  const Case cases[] = {
      {0, true, 2},   // more queued: this one again and another
      {5, true, 2},
      {7, true, 1},   // room for one more only
      {0, false, 1},  // none queued: a quiet loop keeps one armed
      {3, false, 0},  // the others are enough
  };
  for (const Case& c : cases) {
    server::AcceptArming arming(kMost);
    ASSERT_EQ(arming.AfterOpen(0, true), 2u);  // the kernel says when more are queued
    EXPECT_EQ(arming.AfterOpen(c.others_armed, c.more_queued), c.armed)
        << c.others_armed << " others armed, more queued: " << c.more_queued;
  }
}

TEST(AcceptArmingTest, AKernelThatNeverReportsAQueueStillGrowsToTheMost) {
  server::AcceptArming arming(kMost);
  // Armed accepts double each turn a burst keeps them all busy: 1, 2, 4, 8, and no further.
  std::size_t armed = 1;
  for (std::size_t expected : {2u, 4u, 8u, 8u}) {
    std::size_t next = 0;
    for (std::size_t done = 0; done < armed; ++done) next += arming.AfterOpen(armed - done - 1 + next, false);
    EXPECT_EQ(next, expected);
    armed = next;
  }
}

}  // namespace
}  // namespace chirp::testing

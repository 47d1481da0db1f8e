#include "server/process_sizing.h"

#include <sched.h>

#include <gtest/gtest.h>

namespace chirp::server {
namespace {

TEST(AffinityCpuCount, CountsTheAffinityMaskWhichCapsTheUsableCount) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(AffinityCpuCount(), 1u);
  EXPECT_EQ(UsableCpuCount(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(AffinityCpuCount(), static_cast<unsigned>(CPU_COUNT(&saved)));
}

}  // namespace
}  // namespace chirp::server

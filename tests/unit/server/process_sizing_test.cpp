/*
 * Checks the count of CPUs the process may use and the address space its loops' stacks leave it.
 * The first and last tests change a setting of the whole process, so they save it and put it back;
 * the middle one does plain arithmetic on given numbers.
 */
#include "server/process_sizing.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "server/loop_threads.h"

namespace chirp::server {
namespace {

TEST(AffinityCpuCount, CountsTheAffinityMaskWhichCapsTheUsableCount) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Picks a CPU from the saved mask, since CPU 0 may lie outside what the process is allowed.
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

TEST(AddressSpaceLeftFor, IsTheLimitLessWhatIsMappedAndTheLoopThreadsStacks) {
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t stack = kLoopStackBytes + page;  // with its guard page
  constexpr std::uint64_t kMiB = 1 << 20;
  EXPECT_EQ(AddressSpaceLeftFor(300 * kMiB, 40 * kMiB, 1), 260 * kMiB) << "loop 0 runs on the main thread's stack";
  EXPECT_EQ(AddressSpaceLeftFor(300 * kMiB, 40 * kMiB, 15), 260 * kMiB - 14 * stack);
  // One extra stack is due with nothing left: the result stops at 0, where an unsigned subtraction
  // would wrap.
  EXPECT_EQ(AddressSpaceLeftFor(40 * kMiB, 40 * kMiB, 2), 0u) << "nothing left";
}

TEST(AddressSpaceLeft, IsWhatTheProcesssLimitLeavesAndNothingWithoutOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  if (saved.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "the tests run under an address-space limit";
  EXPECT_FALSE(AddressSpaceLeft(4));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's runtime maps terabytes of shadow, more than any limit could leave.)
  rlimit limited = saved;
  // Only the soft limit is lowered; with the hard one kept, an unprivileged process can raise it
  // again.
  limited.rlim_cur = 64ull << 40;  // far above what the test maps, which it cannot outgrow meanwhile
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
  const std::optional<std::uint64_t> left = AddressSpaceLeft(4);
  // Restored before the result is asserted, as a failed ASSERT returns from the test at once.
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  ASSERT_TRUE(left);
  // Four loops need three new stacks.
  EXPECT_LT(*left, limited.rlim_cur - 3 * kLoopStackBytes) << "what is mapped and the stacks are taken off";
  EXPECT_GT(*left, limited.rlim_cur - (4ull << 30)) << "a test maps less than 4 GiB";
#endif
}

}  // namespace
}  // namespace chirp::server

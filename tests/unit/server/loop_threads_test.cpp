// A loop thread that cannot be started ends serving with the error, rather than ending the
// process: the loops started meanwhile, loop 0 among them, still run to their end, and the
// caller is not told the loops are ready.
#include "server/loop_threads.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace chirp::server {
namespace {

std::uint64_t MappedBytes() {
  unsigned long long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(RunLoops, AThreadThatCannotStartEndsServingWithItsErrorAndLoopZeroStillRuns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime maps terabytes of shadow memory: no address-space limit leaves it room";
#endif
  std::atomic<int> ran{0};
  bool ready = false;
  base::ErrorPtr failure;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  // Room for less than one loop stack: the first thread cannot be made.
  rlimit tight = saved;
  tight.rlim_cur = MappedBytes() + kLoopStackBytes / 2;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  RunLoops(
      3, [&](std::size_t) { ++ran; }, [&] { ready = true; }, [&](base::ErrorPtr error) { failure = std::move(error); });
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Message().rfind("pthread_create: ", 0), 0u) << failure->Message();
  EXPECT_FALSE(ready);
  EXPECT_EQ(ran, 1) << "loop 0 runs, to see the end";
}

TEST(LoopThreadName, FitsTheKernelsFifteenCharacters) {
  EXPECT_EQ(LoopThreadName(1), "chirp-loop-1");
  EXPECT_EQ(LoopThreadName(9999), "chirp-loop-9999");
  EXPECT_EQ(LoopThreadName(123456), "chirp-loop-1234");
}

}  // namespace
}  // namespace chirp::server

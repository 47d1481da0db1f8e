// A loop's own failure ends serving, on the epoll back end as on io_uring: a failed wait that
// is not an interruption comes back the same at once, and a loop that went on would spin at
// full CPU, serving nothing and saying nothing. Serving ends with the error, which debug mode
// writes as the serving-error line, and the program exits 1, as when serving fails otherwise.
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"

namespace chirp::testing {
namespace {

TEST(LoopFailure, AFailedEpollWaitEndsServingWithItsError) {
  ProcessOptions options{CHIRP_FAILING_EPOLL_WAIT, {{"PORT", std::to_string(FreePort())}, {"CHIRP_MODE", "debug"}}};
  options.args = {CHIRP_BINARY};
  options.cpus = 2;  // one loop on the main thread, one on a thread of its own
  Process chirp(options);
  const std::optional<int> status = chirp.Wait(20s);
  ASSERT_TRUE(status) << "still running: a loop whose wait fails spins on; stderr: " << chirp.Stderr();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(chirp.Stderr().find("[CHIRP-debug] [ERROR] epoll_wait: Invalid argument\n"), std::string::npos)
      << chirp.Stderr();
}

}  // namespace
}  // namespace chirp::testing

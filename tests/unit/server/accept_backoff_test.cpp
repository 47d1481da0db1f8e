/*
 * Checks the two decisions after a failed accept: whether to retry at once, retry after a wait or
 * end serving, and how long the wait is.
 */
#include "server/accept_backoff.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace chirp::server {
namespace {

TEST(AcceptRetryDelay, DoublesFromFiveMillisecondsUpToOneSecond) {
  const long expected[] = {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000};
  // Attempts count from 1. The eighth waits 5 * 2^7 = 640 ms; the ninth would reach 1280 and is
  // held at 1000.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(AcceptRetryDelayMs(i + 1), expected[i]) << i + 1;
}

TEST(ClassifyAcceptError, AbortedAtOnceTransientAfterAWaitTheRestEnds) {
  const std::pair<int, AcceptFailure> cases[] = {
      {ECONNABORTED, AcceptFailure::kRetryAtOnce},   {ECONNRESET, AcceptFailure::kRetryAfterWait},
      {EMFILE, AcceptFailure::kRetryAfterWait},      {ENFILE, AcceptFailure::kRetryAfterWait},
      {ENOBUFS, AcceptFailure::kRetryAfterWait},     {EPERM, AcceptFailure::kRetryAfterWait},
      {EBADF, AcceptFailure::kEndServing},           {EINVAL, AcceptFailure::kEndServing},
      {ENOTSOCK, AcceptFailure::kEndServing},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(ClassifyAcceptError(error), expected) << error;
}

}  // namespace
}  // namespace chirp::server

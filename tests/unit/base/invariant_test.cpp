// A broken invariant ends the process with its text where invariants are checked (the
// sanitizer and fuzz builds), and costs nothing, not even its condition's evaluation, where
// they are not: a release process must never abort on one.
#include "base/invariant.h"

#include <gtest/gtest.h>

namespace chirp::testing {
namespace {

#ifdef CHIRP_CHECK_INVARIANTS
TEST(Invariant, ABrokenOneAbortsWithItsTextWhereInvariantsAreChecked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int checked = 0;
  CHIRP_INVARIANT(++checked == 1, "holds");
  EXPECT_EQ(checked, 1);
  EXPECT_DEATH(CHIRP_INVARIANT(checked == 2, "a connection is queued at most once"),
               "invariant broken: a connection is queued at most once \\(checked == 2\\) at .*invariant_test.cpp");
}
#else
TEST(Invariant, ItsConditionIsNotEvaluatedWhereInvariantsAreNotChecked) {
  int evaluated = 0;
  CHIRP_INVARIANT(++evaluated == 5, "never evaluated");
  EXPECT_EQ(evaluated, 0);
}
#endif

}  // namespace
}  // namespace chirp::testing

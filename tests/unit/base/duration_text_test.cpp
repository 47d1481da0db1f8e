/*
 * Checks how nanosecond counts are turned into text, and the rounding step that can be applied
 * before it. Tables pair each count with its exact text, built from the unit constants so that the
 * values just below and at a unit's boundary are easy to see.
 */
#include "base/duration_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace chirp::base {
namespace {

constexpr std::int64_t kUs = 1000;
constexpr std::int64_t kMs = 1000 * kUs;
constexpr std::int64_t kS = 1000 * kMs;
constexpr std::int64_t kMin = 60 * kS;
constexpr std::int64_t kHour = 60 * kMin;

std::string Text(std::int64_t ns) {
  std::string out;
  AppendDuration(out, ns);
  return out;
}

// Below a second one unit is chosen and trailing zeros of the fraction are dropped: 523100 gives
// 523.1µs. From a minute on, the smaller units stay even when zero, as in 1h0m0s, and hours don't
// roll over into days. The smallest int64 is listed because its magnitude has no positive int64,
// so simply negating it would overflow.
TEST(AppendDuration, WritesTheLargestFittingUnit) {
  struct Case {
    std::int64_t ns;
    const char* text;
  } const cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {kUs, "1\u00b5s"},
      {523100, "523.1\u00b5s"},
      {1001, "1.001\u00b5s"},
      {999999, "999.999\u00b5s"},
      {kMs, "1ms"},
      {1500000, "1.5ms"},
      {1000001, "1.000001ms"},
      {kS - 1, "999.999999ms"},
      {kS, "1s"},
      {1234567891, "1.234567891s"},
      {kS + 1, "1.000000001s"},
      {59 * kS + 500 * kMs, "59.5s"},
      {kMin - 1, "59.999999999s"},
      {kMin, "1m0s"},
      {75 * kS, "1m15s"},
      {75 * kS + 500 * kMs, "1m15.5s"},
      {kMin + 50, "1m0.00000005s"},
      {kHour - kS, "59m59s"},
      {kHour, "1h0m0s"},
      {kHour + kS, "1h0m1s"},
      {26 * kHour + 3 * kMin + 4 * kS, "26h3m4s"},
      {1000 * kHour, "1000h0m0s"},
      {-850, "-850ns"},
      {-1500000, "-1.5ms"},
      {-(kHour + 30 * kMin), "-1h30m0s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.ns), c.text) << c.ns;
}

TEST(AppendDuration, AppendsAfterWhatIsAlreadyThere) {
  std::string out = "took ";
  AppendDuration(out, 1500000);
  EXPECT_EQ(out, "took 1.5ms");
}

// The cut drops the fraction rather than rounding: 75.5s becomes 1m15s. 59.5s keeps its half
// second because it is under a minute.
TEST(CutToWholeSecondsAboveMinute, DropsSubsecondsOnlyBeyondOneMinute) {
  struct Case {
    std::int64_t ns;
    const char* text;
  } const cases[] = {
      {59 * kS + 500 * kMs, "59.5s"},
      {kMin, "1m0s"},
      {kMin + 500 * kMs, "1m0s"},
      {kMin + 1, "1m0s"},
      {75 * kS + 500 * kMs, "1m15s"},
      {kHour + 999 * kMs, "1h0m0s"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(CutToWholeSecondsAboveMinute(c.ns)), c.text) << c.ns;
  // The returned number is checked as well as its text: exactly a minute, and anything shorter,
  // comes back unchanged.
  EXPECT_EQ(CutToWholeSecondsAboveMinute(kMin), kMin);
  EXPECT_EQ(CutToWholeSecondsAboveMinute(1234567891), 1234567891);
}

}  // namespace
}  // namespace chirp::base

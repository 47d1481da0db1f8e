/*
 * Turns a nanosecond count into text such as "1m15.5s". AppendDuration strips the sign, picks a
 * unit by magnitude and leaves the fraction to AppendInUnit; it uses integers throughout, so
 * nothing is rounded.
 */
#include "base/duration_text.h"

#include "base/decimal.h"

namespace chirp::base {

namespace {

constexpr std::uint64_t kMicrosecond = 1000;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;

// Appends value / unit, then the remainder as a decimal fraction without trailing zeros.
// unit is a power of ten.
void AppendInUnit(std::string& out, std::uint64_t value, std::uint64_t unit) {
  base::AppendDecimal(out, value / unit);
  // Stripping zeros from fraction and unit together keeps their ratio, and what is left of unit
  // tells how many places to print. For 1050 with unit 1000, fraction 50 becomes 5 and unit 100;
  // the loop then prints 0 and 5, giving "1.05".
  std::uint64_t fraction = value % unit;
  if (fraction == 0) return;
  while (fraction % 10 == 0) {
    fraction /= 10;
    unit /= 10;
  }
  out.push_back('.');
  for (unit /= 10; unit > 0; unit /= 10) {
    out.push_back(static_cast<char>('0' + fraction / unit % 10));
  }
}

}  // namespace

void AppendDuration(std::string& out, std::int64_t nanoseconds) {
  std::uint64_t value = static_cast<std::uint64_t>(nanoseconds);
  if (nanoseconds < 0) {
    out.push_back('-');
    value = 0 - value;  // well defined for INT64_MIN as well
  }
  if (value == 0) {
    out += "0s";
  } else if (value < kMicrosecond) {
    base::AppendDecimal(out, value);
    out += "ns";
  } else if (value < kMillisecond) {
    AppendInUnit(out, value, kMicrosecond);
    out += "\u00b5s";
  } else if (value < kSecond) {
    AppendInUnit(out, value, kMillisecond);
    out += "ms";
  } else {
    if (value >= kHour) {
      base::AppendDecimal(out, value / kHour);
      out.push_back('h');
    }
    if (value >= kMinute) {
      // Hours are already printed, so only the minutes within the hour remain; 3600 s gives
      // "1h0m0s".
      base::AppendDecimal(out, value / kMinute % 60);
      out.push_back('m');
    }
    AppendInUnit(out, value % kMinute, kSecond);
    out.push_back('s');
  }
}

std::int64_t CutToWholeSecondsAboveMinute(std::int64_t nanoseconds) {
  constexpr auto kSecondSigned = static_cast<std::int64_t>(kSecond);
  // Exactly one minute and all negative values pass through unchanged; 60.5 s becomes 60 s.
  if (nanoseconds <= 60 * kSecondSigned) return nanoseconds;
  return nanoseconds - nanoseconds % kSecondSigned;
}

}  // namespace chirp::base

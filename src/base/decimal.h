// Appending integers as decimal text, without locale or allocation beyond the string.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace chirp::base {

// Fixed-width fields, such as dates and numbered lines, ask for `min_digits`: the text is
// zero-filled in front to that many characters and never cut. They hold no negative values.
template <class Integer>
void AppendDecimal(std::string& out, Integer value, int min_digits = 1) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  if (end - digits < min_digits) out.append(static_cast<std::size_t>(min_digits - (end - digits)), '0');
  out.append(digits, end);
}

}  // namespace chirp::base

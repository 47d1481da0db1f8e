// Appending integers as decimal text, without locale or allocation beyond the string.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace chirp::base {

template <class Integer>
void AppendDecimal(std::string& out, Integer value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace chirp::base

// ASCII text tools shared by the layers: case, trimming, hex digits.
#pragma once

#include <string>
#include <string_view>

namespace chirp::base {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Case changes touch ASCII letters only, so UTF-8 text keeps every other byte.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }
std::string LowerAscii(std::string_view text);

// Compares as HTTP compares names: ASCII letters without regard to case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The text without the leading and trailing bytes that are in `set`; callers differ in what
// counts as white space around their values, so each names its own set.
std::string_view Trim(std::string_view text, std::string_view set);

// The value of one hex digit of either case, or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace chirp::base

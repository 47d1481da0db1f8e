/*
 * Byte-wise ASCII helpers that ignore the locale; Trim returns a view into its argument, so that
 * text must outlive the result.
 */
#include "base/text.h"

namespace chirp::base {

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = LowerAscii(c);
  return lower;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text, std::string_view set) {
  const std::size_t first = text.find_first_not_of(set);
  // Without this return, npos would reach substr, which throws for it.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

}  // namespace chirp::base

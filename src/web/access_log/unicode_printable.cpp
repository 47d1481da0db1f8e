#include "web/access_log/unicode_printable.h"

#include <algorithm>
#include <iterator>

namespace chirp::web {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range kPrintable[] = {
#include "web/access_log/unicode_printable_table.inc"
};

}  // namespace

bool IsPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // The first range whose end is not below cp is the only one that can hold it.
  const Range* found = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                                        [](const Range& range, char32_t value) { return range.last < value; });
  return found != std::end(kPrintable) && found->first <= cp;
}

}  // namespace chirp::web

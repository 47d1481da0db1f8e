/*
 * Expands a printf-like format in one pass, taking arguments in order. Each argument carries its
 * own kind, so the verb letter is consumed but does not choose how the value prints.
 */
#include "base/format.h"

#include "base/decimal.h"

#include "base/utf8.h"

namespace chirp::base {

void FormatArg::AppendTo(std::string& out) const {
  if (!is_integer_) {
    out.append(text_);
    return;
  }
  AppendDecimal(out, integer_);
}

void AppendFormatted(std::string& out, std::string_view format, std::initializer_list<FormatArg> args) {
  const FormatArg* next = args.begin();
  std::string piece;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    std::size_t j = i + 1;
    if (format[j] == '%') {
      out.push_back('%');
      i = j;
      continue;
    }
    bool left = false;
    // Of the flags only '-' has an effect; '#' and '+' are skipped.
    for (; j < format.size() && (format[j] == '-' || format[j] == '#' || format[j] == '+'); ++j) {
      if (format[j] == '-') left = true;
    }
    int width = 0;
    for (; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j) width = width * 10 + (format[j] - '0');
    if (j == format.size()) {
      // A format that ends inside a directive is copied literally from its percent sign.
      out.append(format.substr(i));
      return;
    }
    char verb = format[j];
    i = j;
    // With the arguments used up, "%d" prints as "%!d(MISSING)" and formatting goes on.
    if (next == args.end()) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    piece.clear();
    (next++)->AppendTo(piece);
    AppendPadded(out, piece, width, left);
  }
}

}  // namespace chirp::base

// Strict UTF-8 reading and code-point-aware padding for console text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace chirp::base {

// One character read from UTF-8 text. An invalid byte is reported with length 1 so the
// caller can deal with that byte alone and go on with the next.
struct Utf8Char {
  char32_t code_point;
  int length;
  bool valid;
};

// Decodes the character starting at pos (pos < text.size()). Overlong forms, encoded
// surrogates, values beyond U+10FFFF, truncated sequences and stray continuation bytes
// are invalid.
Utf8Char DecodeUtf8(std::string_view text, std::size_t pos);

// Number of characters in text, each invalid byte counting as one.
std::size_t CountCodePoints(std::string_view text);

// Appends text padded with spaces to at least width characters; never cuts.
// left_align puts the spaces after the text, otherwise before it.
void AppendPadded(std::string& out, std::string_view text, int width, bool left_align);

}  // namespace chirp::base

/*
 * Quotes text so that control characters, unprintable code points and broken UTF-8 show up as
 * escapes. The main loop copies plain ASCII in runs and decodes one character at a time elsewhere,
 * choosing between a raw byte escape, a backslash, the character itself and a code point escape.
 */
#include "web/access_log/path_literal.h"

#include "base/text.h"
#include "base/utf8.h"
#include "web/access_log/unicode_printable.h"

namespace chirp::web {

namespace {

// Starts at the highest digit and keeps leading zeros: 0x1b with 2 digits gives "1b", with 4
// "001b".
void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(base::kLowerHexDigits[(value >> shift) & 0xF]);
  }
}

// The letter of the short escape for a control character, or 0 when it has none.
char ShortEscape(char32_t cp) {
  switch (cp) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    default: return 0;
  }
}

void AppendEscaped(std::string& out, char32_t cp) {
  out.push_back('\\');
  if (char letter = ShortEscape(cp)) {
    out.push_back(letter);
  } else if (cp < 0x20) {
    out.push_back('x');
    AppendHex(out, cp, 2);
  } else if (cp <= 0xFFFF) {
    out.push_back('u');
    AppendHex(out, cp, 4);
  } else {
    out.push_back('U');
    AppendHex(out, cp, 8);
  }
}

}  // namespace

void AppendQuotedLiteral(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    // Runs of printable ASCII other than the quote and the backslash go out as they are.
    std::size_t run = pos;
    while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7f && text[run] != '"' && text[run] != '\\') ++run;
    // Bytes from 0x80 up end the run whether char is signed or not, and go to the decoder.
    if (run != pos) {
      out.append(text.substr(pos, run - pos));
      pos = run;
      continue;
    }
    const base::Utf8Char ch = base::DecodeUtf8(text, pos);
    if (!ch.valid) {
      out += "\\x";
      // The cast stops a negative char from being sign-extended.
      AppendHex(out, static_cast<unsigned char>(text[pos]), 2);
    } else if (ch.code_point == '"' || ch.code_point == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(ch.code_point));
    } else if (IsPrintable(ch.code_point)) {
      out.append(text.substr(pos, static_cast<std::size_t>(ch.length)));
    } else {
      AppendEscaped(out, ch.code_point);
    }
    // The length must be at least 1, also for an invalid byte, or the loop would not advance.
    pos += static_cast<std::size_t>(ch.length);
  }
  out.push_back('"');
}

}  // namespace chirp::web

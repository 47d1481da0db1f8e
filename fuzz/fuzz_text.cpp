// The quoted path literal of the access log and the UTF-8 reading under it.
//
// Checked for any bytes:
//   - base::DecodeUtf8 agrees at every position with the strict decoder written out
//     here from the encoding's table (well-formed sequences only), and CountCodePoints
//     with the count that follows from it;
//   - web::AppendQuotedLiteral gives valid UTF-8 that starts and ends with a quote and
//     holds no unescaped quote or backslash; every character it shows as itself is a
//     printable one of the input; every escape stands for the input at that point, in
//     the form its kind calls for; so undoing the escapes gives back the input bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "check.h"
#include "web/access_log/path_literal.h"
#include "web/access_log/unicode_printable.h"

namespace {

using chirp::fuzz::Quote;

struct Decoded {
  char32_t cp = 0;
  int length = 1;
  bool valid = false;
};

// The well-formed byte sequences, by their lead byte and the range of their second byte.
Decoded ReferenceDecode(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  int length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 == 0xE0) {
    length = 3, low = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    length = 3;
  } else if (b0 == 0xED) {
    length = 3, high = 0x9F;
  } else if (b0 == 0xF0) {
    length = 4, low = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    length = 4;
  } else if (b0 == 0xF4) {
    length = 4, high = 0x8F;
  } else {
    return {};
  }
  if (pos + static_cast<std::size_t>(length) > text.size()) return {};
  if (byte(pos + 1) < low || byte(pos + 1) > high) return {};
  for (int i = 2; i < length; ++i) {
    if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return {};
  }
  char32_t cp = b0 & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (int i = 1; i < length; ++i) cp = cp << 6 | (byte(pos + i) & 0x3F);
  return {cp, length, true};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the literal writes lower-case hex only
}

char32_t ReadHex(std::string_view literal, std::size_t& at, int digits) {
  FUZZ_CHECK(at + static_cast<std::size_t>(digits) <= literal.size(), literal);
  char32_t value = 0;
  for (int i = 0; i < digits; ++i) {
    int d = HexDigit(literal[at++]);
    FUZZ_CHECK(d >= 0, literal);
    value = value << 4 | static_cast<char32_t>(d);
  }
  return value;
}

char ShortEscapeOf(char letter) {
  switch (letter) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return 0;
  }
}

bool HasShortEscape(char32_t cp) {
  return cp == '\a' || cp == '\b' || cp == '\f' || cp == '\n' || cp == '\r' || cp == '\t' || cp == '\v';
}

void CheckDecoder(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    const Decoded want = ReferenceDecode(text, pos);
    const chirp::base::Utf8Char got = chirp::base::DecodeUtf8(text, pos);
    FUZZ_CHECK(got.valid == want.valid, text.substr(pos, 4));
    FUZZ_CHECK(got.length == want.length, text.substr(pos, 4));
    if (want.valid) FUZZ_CHECK(got.code_point == want.cp, text.substr(pos, 4));
    pos += static_cast<std::size_t>(want.length);
  }
  FUZZ_CHECK(chirp::base::CountCodePoints(text) == count, text);
}

void CheckLiteral(std::string_view text) {
  std::string literal = "prefix ";
  chirp::web::AppendQuotedLiteral(literal, text);
  // Appends, keeping what was there.
  FUZZ_CHECK(std::string_view(literal).starts_with("prefix "), literal);
  std::string_view lit = std::string_view(literal).substr(7);

  for (std::size_t pos = 0; pos < lit.size();) {
    const Decoded ch = ReferenceDecode(lit, pos);
    FUZZ_CHECK(ch.valid, Quote("literal is not UTF-8", lit));
    pos += static_cast<std::size_t>(ch.length);
  }
  FUZZ_CHECK(lit.size() >= 2 && lit.front() == '"' && lit.back() == '"', lit);

  // Walks the literal and the input side by side.
  std::size_t at = 1;
  const std::size_t end = lit.size() - 1;
  std::size_t in = 0;
  while (at < end) {
    FUZZ_CHECK(in < text.size(), Quote("literal longer than its input", lit));
    const Decoded source = ReferenceDecode(text, in);
    if (lit[at] != '\\') {
      FUZZ_CHECK(lit[at] != '"', Quote("unescaped quote", lit));
      const Decoded shown = ReferenceDecode(lit, at);
      FUZZ_CHECK(source.valid && source.cp == shown.cp && source.length == shown.length, lit);
      FUZZ_CHECK(chirp::web::IsPrintable(shown.cp), Quote("unprintable character shown as itself", lit));
      at += static_cast<std::size_t>(shown.length);
      in += static_cast<std::size_t>(shown.length);
      continue;
    }
    FUZZ_CHECK(at + 1 < end, Quote("escape cut off by the closing quote", lit));
    const char kind = lit[at + 1];
    at += 2;
    if (kind == '"' || kind == '\\') {
      FUZZ_CHECK(text[in] == kind, lit);
      in += 1;
    } else if (char control = ShortEscapeOf(kind)) {
      FUZZ_CHECK(text[in] == control, lit);
      in += 1;
    } else if (kind == 'x') {
      const char32_t byte = ReadHex(lit, at, 2);
      FUZZ_CHECK(static_cast<unsigned char>(text[in]) == byte, lit);
      // A byte that does not start a character, or a control character without a letter.
      FUZZ_CHECK(!source.valid || (source.cp < 0x20 && !HasShortEscape(source.cp)), Quote("needless \\x", lit));
      in += 1;
    } else if (kind == 'u' || kind == 'U') {
      const char32_t cp = ReadHex(lit, at, kind == 'u' ? 4 : 8);
      FUZZ_CHECK(source.valid && source.cp == cp, lit);
      FUZZ_CHECK(!chirp::web::IsPrintable(cp) && cp != '"' && cp != '\\', Quote("needless escape", lit));
      FUZZ_CHECK(kind == 'u' ? (cp >= 0x20 && cp <= 0xFFFF) : cp > 0xFFFF, Quote("escape of the wrong width", lit));
      in += static_cast<std::size_t>(source.length);
    } else {
      FUZZ_CHECK(false, Quote("unknown escape", lit));
    }
  }
  FUZZ_CHECK(at == end && in == text.size(), Quote("literal shorter than its input", lit));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckDecoder(text);
  CheckLiteral(text);
  return 0;
}

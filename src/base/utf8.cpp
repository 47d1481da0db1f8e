/*
 * Decodes UTF-8 strictly and builds character counting and padding on top. DecodeUtf8 steps over
 * one character or one invalid byte; CountCodePoints repeats that step, and AppendPadded measures
 * text by the count, not by bytes.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace chirp::base {

namespace {

constexpr Utf8Char kInvalid{0, 1, false};

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

Utf8Char DecodeUtf8(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1, true};

  int length;
  char32_t cp;
  // Bounds of the second byte that rule out overlong forms, surrogates and values
  // beyond U+10FFFF without decoding first.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    // E0 A0 starts at U+0800, the first value that needs three bytes; below, ED 9F ends at U+D7FF,
    // just before the surrogates.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    // F0 90 starts at U+10000 and F4 8F ends at U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kInvalid;
  }
  if (text.size() - pos < static_cast<std::size_t>(length)) return kInvalid;

  const auto second = static_cast<unsigned char>(text[pos + 1]);
  if (second < low || second > high) return kInvalid;
  // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  cp = (cp << 6) | (second & 0x3F);
  for (int i = 2; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!IsContinuation(byte)) return kInvalid;
    cp = (cp << 6) | (byte & 0x3F);
  }
  return {cp, length, true};
}

std::size_t CountCodePoints(std::string_view text) {
  std::size_t ascii = 0;
  // ASCII text, the usual case, is checked eight bytes at a time.
  for (std::uint64_t word; ascii + 8 <= text.size(); ascii += 8) {
    std::memcpy(&word, text.data() + ascii, 8);
    // A set top bit in any of the eight bytes means non-ASCII, whatever the byte order; the byte
    // loop below then finds the exact place.
    if (word & 0x8080808080808080u) break;
  }
  while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
  if (ascii == text.size()) return ascii;
  std::size_t count = ascii;
  for (std::size_t pos = ascii; pos < text.size(); ++count) {
    pos += static_cast<std::size_t>(DecodeUtf8(text, pos).length);
  }
  return count;
}

void AppendPadded(std::string& out, std::string_view text, int width, bool left_align) {
  const std::size_t count = CountCodePoints(text);
  // The sign is tested before the cast, since a negative width would turn into a huge unsigned
  // one.
  const std::size_t pad =
      width > 0 && static_cast<std::size_t>(width) > count ? static_cast<std::size_t>(width) - count : 0;
  if (!left_align) out.append(pad, ' ');
  out.append(text);
  if (left_align) out.append(pad, ' ');
}

}  // namespace chirp::base

/*
 * Checks three UTF-8 helpers against tables of literal bytes: decoding one character at a byte
 * position, counting characters, and padding text to a width. They agree on malformed input and on
 * units. A byte that starts no valid sequence stands alone with length 1, the count takes each
 * such byte as one, and padding measures in characters rather than bytes.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace chirp::base {
namespace {

struct DecodeCase {
  const char* name;
  // A view with its own length, because one row begins with a NUL byte that would end a C string
  // at once.
  std::string_view bytes;
  char32_t code_point;  // meaningful only when valid
  // An invalid sequence has length 1 whatever its lead byte promised, so the bytes after it are
  // decoded again on their own.
  int length;
  bool valid;
};

class DecodeUtf8Test : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8Test, ReadsTheFirstCharacter) {
  const DecodeCase& c = GetParam();
  const Utf8Char got = DecodeUtf8(c.bytes, 0);
  EXPECT_EQ(got.valid, c.valid);
  EXPECT_EQ(got.length, c.length);
  if (c.valid) {
    EXPECT_EQ(static_cast<std::uint32_t>(got.code_point), static_cast<std::uint32_t>(c.code_point));
  }
}

using namespace std::string_view_literals;

// Valid rows sit at the ends of each length's range: C2 80 is 2 * 64 + 0 = 0x80 and DF BF is 31 *
// 64 + 63 = 0x7FF. Invalid rows step just outside: E0 9F BF would spell 0x7FF in three bytes, and
// F4 90 80 80 would be 0x110000. The names become test names, so they must be unique and hold no
// spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeUtf8Test,
    testing::Values(
        DecodeCase{"Ascii", "A"sv, U'A', 1, true},
        DecodeCase{"Nul", "\0x"sv, 0, 1, true},
        DecodeCase{"LargestAscii", "\x7F"sv, 0x7F, 1, true},
        DecodeCase{"SmallestTwoByte", "\xC2\x80"sv, 0x80, 2, true},
        DecodeCase{"TwoByte", "\xC3\xA9z"sv, 0xE9, 2, true},
        DecodeCase{"LargestTwoByte", "\xDF\xBF"sv, 0x7FF, 2, true},
        DecodeCase{"SmallestThreeByte", "\xE0\xA0\x80"sv, 0x800, 3, true},
        DecodeCase{"BelowSurrogates", "\xED\x9F\xBF"sv, 0xD7FF, 3, true},
        DecodeCase{"AboveSurrogates", "\xEE\x80\x80"sv, 0xE000, 3, true},
        DecodeCase{"LargestThreeByte", "\xEF\xBF\xBF"sv, 0xFFFF, 3, true},
        DecodeCase{"SmallestFourByte", "\xF0\x90\x80\x80"sv, 0x10000, 4, true},
        DecodeCase{"Emoji", "\xF0\x9F\x98\x80"sv, 0x1F600, 4, true},
        DecodeCase{"LargestCodePoint", "\xF4\x8F\xBF\xBF"sv, 0x10FFFF, 4, true},
        DecodeCase{"StrayContinuation", "\x80"sv, 0, 1, false},
        DecodeCase{"OverlongTwoByteC0", "\xC0\xAF"sv, 0, 1, false},
        DecodeCase{"OverlongTwoByteC1", "\xC1\xBF"sv, 0, 1, false},
        DecodeCase{"OverlongThreeByte", "\xE0\x9F\xBF"sv, 0, 1, false},
        DecodeCase{"OverlongFourByte", "\xF0\x8F\xBF\xBF"sv, 0, 1, false},
        DecodeCase{"FirstSurrogate", "\xED\xA0\x80"sv, 0, 1, false},
        DecodeCase{"LastSurrogate", "\xED\xBF\xBF"sv, 0, 1, false},
        DecodeCase{"BeyondLargest", "\xF4\x90\x80\x80"sv, 0, 1, false},
        DecodeCase{"LeadF5", "\xF5\x80\x80\x80"sv, 0, 1, false},
        DecodeCase{"LeadFF", "\xFF"sv, 0, 1, false},
        DecodeCase{"TruncatedAtEnd", "\xE2\x82"sv, 0, 1, false},
        DecodeCase{"TruncatedFourByte", "\xF0\x9F\x98"sv, 0, 1, false},
        DecodeCase{"SecondByteNotContinuation", "\xC3("sv, 0, 1, false},
        DecodeCase{"LastByteNotContinuation", "\xE2\x82("sv, 0, 1, false}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(DecodeUtf8, ReadsFromTheGivenPosition) {
  // Byte 0 is the letter a, bytes 1 and 2 are one character, and bytes 3 to 6 another. Cutting the
  // view to 6 bytes therefore drops just the last continuation byte.
  const std::string_view text = "a\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(DecodeUtf8(text, 1).code_point, U'\u00E9');
  const Utf8Char last = DecodeUtf8(text, 3);
  EXPECT_TRUE(last.valid);
  EXPECT_EQ(last.length, 4);
  // A sequence cut short by the end of the view is not read past it.
  EXPECT_FALSE(DecodeUtf8(text.substr(0, 6), 3).valid);
}

TEST(CountCodePoints, CountsCharactersAndEachInvalidByte) {
  struct Case {
    std::string_view text;
    std::size_t count;
  } const cases[] = {
      {"", 0},
      {"plain", 5},
      {"caf\xC3\xA9", 4},
      {"\xF0\x9F\x98\x80!", 2},
      {"\xED\xA0\x80", 3},       // encoded surrogate: three bytes, three invalid
      {"\xE2\x82" "a", 3},       // truncated lead, stray continuation, then a
      {"\xC3\xA9\xFF\xC3\xA9", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(CountCodePoints(c.text), c.count) << testing::PrintToString(c.text);
}

TEST(AppendPadded, PadsByCharactersOnTheChosenSide) {
  struct Case {
    std::string_view text;
    // Counted in characters: a four-character text of five bytes gets two spaces at width 6. A
    // width that is zero, negative or already reached adds nothing.
    int width;
    bool left_align;
    std::string_view expected;
  } const cases[] = {
      {"ab", 5, true, "ab   "},
      {"ab", 5, false, "   ab"},
      {"caf\xC3\xA9", 6, true, "caf\xC3\xA9  "},   // four characters, five bytes
      {"caf\xC3\xA9", 6, false, "  caf\xC3\xA9"},
      {"exact", 5, false, "exact"},
      {"longer", 3, true, "longer"},               // never cut
      {"x", 0, false, "x"},
      {"x", -4, true, "x"},
      {"", 2, false, "  "},
  };
  for (const Case& c : cases) {
    // Starting with a bar shows that the call appends, and that text already in the string does
    // not count towards the width.
    std::string out = "|";
    AppendPadded(out, c.text, c.width, c.left_align);
    EXPECT_EQ(out, "|" + std::string(c.expected)) << c.text << " width " << c.width;
  }
}

}  // namespace
}  // namespace chirp::base

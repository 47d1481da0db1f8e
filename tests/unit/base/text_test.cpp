/*
 * Checks the byte-level text helpers: trimming, hex digits, ASCII case and decimal output. The
 * tables lean on bytes next to the accepted ranges and on non-ASCII bytes, where a range check
 * that is off by one or a bare bit trick would show.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/decimal.h"

namespace chirp::base {
namespace {

TEST(Trim, DropsOnlyTheBytesOfTheGivenSetAtEitherEnd) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view set;
    std::string_view trimmed;
  };
  // The set alone decides what goes: CR and LF stop the trim unless they are listed, and an empty
  // set removes nothing.
  const Case cases[] = {
      {"both ends", " \ta b\t ", " \t", "a b"},
      {"inner bytes stay", "a \t b", " \t", "a \t b"},
      {"bytes outside the set stay", "\r\n a \r\n", " \t", "\r\n a \r\n"},
      {"a wider set", "\r\n a \v\f", " \t\r\n\v\f", "a"},
      {"only set bytes", " \t \t", " \t", ""},
      {"empty text", "", " \t", ""},
      {"empty set", " a ", "", " a "},
      {"one byte kept", "\tx\t", "\t", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Trim(c.text, c.set), c.trimmed) << c.name;
}

TEST(HexValue, ReadsDigitsOfEitherCaseAndNothingElse) {
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(HexValue(kLowerHexDigits[i]), i) << kLowerHexDigits[i];
    EXPECT_EQ(HexValue(kUpperHexDigits[i]), i) << kUpperHexDigits[i];
  }
  // The explicit length of 10 keeps the NUL and the 0xff after it, which a view made from the
  // plain literal would lose. '/', ':', '@', '`' and 'g' sit right beside the digit and letter
  // ranges.
  for (char c : std::string_view("gG/:@`x \0\xff", 10)) EXPECT_EQ(HexValue(c), -1) << static_cast<int>(c);
}

TEST(Case, ChangesAsciiLettersOnly) {
  struct Case {
    std::string_view text;
    std::string_view lower;
  };
  const Case cases[] = {
      {"Broken PIPE", "broken pipe"},
      {"already lower 123", "already lower 123"},
      {"@[`{", "@[`{"},  // the neighbours of the letter ranges
      {"CAF\xC3\x89", "caf\xC3\x89"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LowerAscii(c.text), c.lower) << c.text;
  EXPECT_EQ(UpperAscii('a'), 'A');
  EXPECT_EQ(UpperAscii('z'), 'Z');
  EXPECT_EQ(UpperAscii('{'), '{');
  EXPECT_EQ(UpperAscii('-'), '-');
}

TEST(EqualsIgnoreCase, ComparesAsciiLettersWithoutCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // '@' (0x40) and '`' (0x60) differ only by 0x20, as 'A' and 'a' do, and so do the bytes 0x89 and
  // 0xA9; a comparison that just masks that bit would wrongly call them equal.
  const Case cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"Host", "Hos", false},
      {"Host", "Hosts", false},
      {"a@", "A`", false},  // they differ by the case bit alone but are no letters
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(AppendDecimal, WritesTheValueZeroFilledToTheLeastDigits) {
  struct Case {
    long long value;
    int min_digits;
    std::string_view text;
  };
  // The second number is a minimum, not a width: 5 with 4 gives 0005, while 100 with 2 stays 100.
  const Case cases[] = {
      {0, 1, "0"}, {7, 2, "07"}, {42, 2, "42"}, {100, 2, "100"}, {2022, 4, "2022"}, {5, 4, "0005"},
      {-12, 1, "-12"}, {9223372036854775807LL, 1, "9223372036854775807"},
  };
  for (const Case& c : cases) {
    // Starting from "x" shows that the digits are appended and the existing text is kept.
    std::string out = "x";
    AppendDecimal(out, c.value, c.min_digits);
    EXPECT_EQ(out, "x" + std::string(c.text)) << c.value;
  }
  std::string out;
  // The largest unsigned 64-bit value would turn negative if it passed through a signed type.
  AppendDecimal(out, 18446744073709551615ULL);
  EXPECT_EQ(out, "18446744073709551615");
}

}  // namespace
}  // namespace chirp::base

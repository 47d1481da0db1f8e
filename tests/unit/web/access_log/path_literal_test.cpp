/*
 * Checks how a request path is quoted for the log, and the table of printable characters behind
 * it. One table pairs raw bytes with the expected text between the quotes, covering plain text,
 * controls, unprintable characters and broken UTF-8. A second table probes the printable check
 * directly, often on both sides of a range's edge, so that a wrong escape can be traced to the
 * quoting or to the character data.
 */
#include "web/access_log/path_literal.h"

#include "web/access_log/unicode_printable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace chirp::web {
namespace {

using namespace std::string_view_literals;

std::string Quoted(std::string_view text) {
  std::string out;
  AppendQuotedLiteral(out, text);
  return out;
}

TEST(AppendQuotedLiteral, WritesEachCharacterAsItselfOrAnEscape) {
  struct Case {
    std::string_view input;
    std::string_view inside_quotes;
  } const cases[] = {
      {"", ""},
      {"/ping", "/ping"},
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},
      {"/a b~", "/a b~"},
      {R"(/a"b\)", R"(/a\"b\\)"},
      {"/a\tb", R"(/a\tb)"},
      {"\a\b\f\n\r\t\v", R"(\a\b\f\n\r\t\v)"},
      {"/\x01", R"(/\x01)"},
      {"\0"sv, R"(\x00)"},
      {"\x1B[0m", R"(\x1b[0m)"},
      {"/\x7F", R"(/\u007f)"},
      {"\xC2\x85", R"(\u0085)"},                   // C1 control
      {"/\xC2\xA0", R"(/\u00a0)"},                 // no-break space
      {"\xC2\xAD", R"(\u00ad)"},                   // soft hyphen, a format character
      {"\xE2\x80\xA8", R"(\u2028)"},               // line separator
      {"\xEF\xBB\xBF", R"(\ufeff)"},
      {"\xEE\x80\x80", R"(\ue000)"},               // private use
      {"\xCC\x81", "\xCC\x81"},                    // combining mark on its own
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},    // U+1F600, assigned in 13.0
      {"\xF0\x9F\xAB\xA0", R"(\U0001fae0)"},       // U+1FAE0, unassigned in 13.0
      {"\xF3\xA0\x80\x81", R"(\U000e0001)"},       // language tag
      {"\xF4\x8F\xBF\xBF", R"(\U0010ffff)"},
      {"/\xFF", R"(/\xff)"},
      {"\x80" "a", R"(\x80a)"},
      {"\xC0\xAF", R"(\xc0\xaf)"},                 // overlong '/'
      {"\xED\xA0\x80", R"(\xed\xa0\x80)"},         // encoded surrogate
      {"\xF4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},  // beyond U+10FFFF
      {"\xE2\x82", R"(\xe2\x82)"},                 // truncated at the end
      {"\xC3\"", R"(\xc3\")"},                     // truncated, next byte read afresh
      {"\xE2\x82\xAC\xE2\x82", "\xE2\x82\xAC" R"(\xe2\x82)"},
  };
  for (const Case& c : cases) {
    // The input is printed in escaped form, as many rows hold bytes that would garble the test
    // output.
    EXPECT_EQ(Quoted(c.input), "\"" + std::string(c.inside_quotes) + "\"") << testing::PrintToString(c.input);
  }
}

TEST(AppendQuotedLiteral, AppendsAfterWhatIsAlreadyThere) {
  std::string out = "path=";
  AppendQuotedLiteral(out, "/x");
  AppendQuotedLiteral(out, "\n");
  // Each call adds its own pair of quotes and no separator, and keeps what the string held.
  EXPECT_EQ(out, R"(path="/x""\n")");
}

// Of the space separators only U+0020 counts as printable: U+00A0 and U+3000 share its category Zs
// but are refused. Pairs such as 0x2A6DD and 0x2A6DE sit on the two sides of a range's end.
TEST(IsPrintable, AgreesWithTheCategoryData) {
  // Categories as listed in GeneralCategory-13.0.0.txt.
  struct Case {
    // A plain integer, so that a failure prints it in hex and values past U+10FFFF can be listed;
    // those must give false too.
    std::uint32_t cp;
    // Used only in the failure message; empty where no category exists.
    const char* category;
    bool printable;
  } const cases[] = {
      {0x001F, "Cc", false},   {0x0020, "Zs", true},    {0x007E, "Sm", true},    {0x007F, "Cc", false},
      {0x009F, "Cc", false},   {0x00A0, "Zs", false},   {0x00A1, "Po", true},    {0x00AD, "Cf", false},
      {0x00B5, "Ll", true},    {0x0300, "Mn", true},    {0x0377, "Ll", true},    {0x0378, "Cn", false},
      {0x0600, "Cf", false},   {0x0660, "Nd", true},    {0x200B, "Cf", false},   {0x2028, "Zl", false},
      {0x2029, "Zp", false},   {0x3000, "Zs", false},   {0x3042, "Lo", true},    {0xD800, "Cs", false},
      {0xDFFF, "Cs", false},   {0xE000, "Co", false},   {0xF8FF, "Co", false},   {0xFFFD, "So", true},
      {0xFFFE, "Cn", false},   {0x1F3FB, "Sk", true},   {0x1F600, "So", true},   {0x1FAD6, "So", true},
      {0x1FAE0, "Cn", false},  {0x20000, "Lo", true},   {0x2A6DD, "Lo", true},   {0x2A6DE, "Cn", false},
      {0xE0001, "Cf", false},  {0xE0100, "Mn", true},   {0xE01EF, "Mn", true},   {0xE01F0, "Cn", false},
      {0x10FFFD, "Co", false}, {0x10FFFF, "Cn", false}, {0x110000, "", false},   {0xFFFFFFFF, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPrintable(static_cast<char32_t>(c.cp)), c.printable)
        << std::hex << "U+" << c.cp << " " << c.category;
  }
}

}  // namespace
}  // namespace chirp::web

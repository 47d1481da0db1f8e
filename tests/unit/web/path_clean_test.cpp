/*
 * Checks the text transformations applied to URL paths: lexical cleaning, percent-encoding, HTML
 * escaping and percent-decoding. The functions write into a string supplied by the caller, apart
 * from CleanPath, which returns its result. They treat earlier contents differently: the Append
 * functions add to them, while CleanPathInto and PercentDecodePath replace them, and the tests
 * start from a non-empty string to show which rule holds.
 */
#include "web/path_clean.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace chirp::web {
namespace {

using namespace std::string_view_literals;

struct CleanCase {
  std::string_view path;
  std::string_view cleaned;
};

// Shared by two tests, so the second column must itself be a clean path: it is compared as output
// and then fed back in as input.
constexpr CleanCase kCleanCases[] = {
    {"", "."},
    {".", "."},
    {"./", "."},
    {"/", "/"},
    {"//", "/"},
    {"/api", "/api"},
    {"/api/", "/api"},
    {"//api//ping/", "/api/ping"},
    {"/api/ping///", "/api/ping"},
    {"a/./b", "a/b"},
    {"/./a/./", "/a"},
    {"/a/.b/..c/b.", "/a/.b/..c/b."},
    {"/a/...", "/a/..."},
    {"/a/b/..", "/a"},
    {"/a/b/../", "/a"},
    {"/a/b/../c", "/a/c"},
    {"/a/b/../../..", "/"},
    {"/..", "/"},
    {"/../a/../..", "/"},
    {"/../../a", "/a"},
    {"..", ".."},
    {"../", ".."},
    {"../a", "../a"},
    {"../../a/b", "../../a/b"},
    {"a/..", "."},
    {"a/../..", ".."},
    {"a/../../b", "../b"},
    {"../a/..", ".."},
    {"../a/../..", "../.."},
    {"a/b/../../../c/./d/", "../c/d"},
    {"abc/def/../ghi", "abc/ghi"},
    {"/a b/%2F/c", "/a b/%2F/c"},
};

// A parent step cancels the name before it. At the root it is dropped, so /../../a gives /a, but
// in a relative path it has to be kept: a/b/../../../c/./d/ uses up a and b, keeps one parent step
// and gives ../c/d. An empty result becomes a single dot.
TEST(CleanPath, CleansLexically) {
  for (const CleanCase& c : kCleanCases) {
    EXPECT_EQ(CleanPath(c.path), c.cleaned) << '"' << c.path << '"';
  }
}

// Cleaning twice must give the same as cleaning once.
TEST(CleanPath, LeavesACleanPathAsItIs) {
  for (const CleanCase& c : kCleanCases) {
    EXPECT_EQ(CleanPath(c.cleaned), c.cleaned) << '"' << c.path << '"';
  }
}

TEST(CleanPathInto, ReplacesWhatTheOutputHeld) {
  std::string out = "/left/over/text";
  CleanPathInto(out, "/a/../b/");
  EXPECT_EQ(out, "/b");
  CleanPathInto(out, "");
  EXPECT_EQ(out, ".");
}

// The percent sign is itself encoded, so text that already holds escapes gets encoded a second
// time. Slashes stay as they are.
TEST(AppendEscapedPath, EncodesWhatAPathCannotHoldWithUpperCaseHex) {
  struct Case {
    std::string_view path;
    std::string_view escaped;
  } const cases[] = {
      {"", ""},
      {"/api/ping", "/api/ping"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"!$&'()*+,;=:@/", "!$&'()*+,;=:@/"},
      {"/a b", "/a%20b"},
      {"%", "%25"},
      {"?#[]", "%3F%23%5B%5D"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\x01\x1F\x7F", "%01%1F%7F"},
      {"\0"sv, "%00"},
      {"/caf\xC3\xA9", "/caf%C3%A9"},
      {"\xFF\x80", "%FF%80"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendEscapedPath(out, c.path);
    EXPECT_EQ(out, "x" + std::string(c.escaped)) << '"' << c.path << '"';
  }
}

// Bytes below hex 80 pass through unchanged, even blanks, quotes and the percent sign, so existing
// escapes survive.
TEST(AppendLowerHexEscapedHigh, EncodesOnlyBytesFromHex80UpWithLowerCaseHex) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  } const cases[] = {
      {"", ""},
      {"/a b/%?#\"<>\x7F", "/a b/%?#\"<>\x7F"},
      {"/caf\xC3\xA9/", "/caf%c3%a9/"},
      {"\x80\xFF", "%80%ff"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendLowerHexEscapedHigh(out, c.text);
    EXPECT_EQ(out, "x" + std::string(c.escaped)) << '"' << c.text << '"';
  }
}

// Ampersands are escaped without looking at what follows, so text that is already escaped is
// escaped again.
TEST(AppendHtmlEscaped, EscapesTheFiveMarkupCharacters) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  } const cases[] = {
      {"", ""},
      {"/plain path;%20", "/plain path;%20"},
      {"&<>\"'", "&amp;&lt;&gt;&#34;&#39;"},
      {"<a href=\"x\">it's</a>", "&lt;a href=&#34;x&#34;&gt;it&#39;s&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendHtmlEscaped(out, c.text);
    EXPECT_EQ(out, "x" + std::string(c.escaped)) << '"' << c.text << '"';
  }
}

// A plus sign stays a plus sign, and an encoded zero byte becomes a real one; the sv suffix keeps
// that byte in the expected view.
TEST(PercentDecodePath, DecodesEscapesInEitherCase) {
  struct Case {
    std::string_view raw;
    std::string_view decoded;
  } const cases[] = {
      {"", ""},
      {"/api/ping", "/api/ping"},
      {"/a%20b", "/a b"},
      {"%2F%2f", "//"},
      {"%41%6a%6A", "Ajj"},
      {"%c3%A9", "\xC3\xA9"},
      {"%00", "\0"sv},
      {"%FF", "\xFF"},
      {"%2525", "%25"},  // decoded once only
      {"a+b", "a+b"},
  };
  for (const Case& c : cases) {
    std::string out = "left over";
    ASSERT_TRUE(PercentDecodePath(out, c.raw)) << '"' << c.raw << '"';
    EXPECT_EQ(out, c.decoded) << '"' << c.raw << '"';
  }
}

// Just the return value is checked, so nothing is promised about the output string after a
// failure. Signs and blanks must not pass as hex digits.
TEST(PercentDecodePath, RejectsIncompleteOrNonHexEscapes) {
  std::string_view const cases[] = {"%", "%4", "%zz", "%4g", "%g4", "/a%", "/a%2", "/a%2/b", "%%41", "% 41", "%+1",
                                    "%-1"};
  for (std::string_view raw : cases) {
    std::string out;
    EXPECT_FALSE(PercentDecodePath(out, raw)) << '"' << raw << '"';
  }
  // An escape cut short by the end of the view, though hex digits follow in memory.
  std::string out;
  EXPECT_FALSE(PercentDecodePath(out, "/a%41"sv.substr(0, 4)));
}

}  // namespace
}  // namespace chirp::web

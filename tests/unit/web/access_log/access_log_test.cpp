/*
 * Pins down the exact text of access log lines and of the error lines that can follow them. A
 * fixture fills one sample record under a fixed time zone; its tests alter the fields they are
 * about and compare the formatted line, padding and colour codes included. The remaining tests
 * build error lists by hand to check numbering and selection by kind, and ask the terminal check
 * about a pipe.
 */
#include "web/access_log/access_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "web/request_errors.h"

namespace chirp::web {
namespace {

constexpr std::time_t kSampleTime = 1656684207;  // 2022-07-01 14:03:27 UTC

class FormatAccessLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The line shows local time, so the zone is pinned; tzset makes the C library read the changed
    // variable.
    setenv("TZ", "UTC", 1);
    tzset();
    fields_.timestamp = kSampleTime;
    fields_.status = 200;
    // In nanoseconds: 523100 prints as 523.1µs.
    fields_.latency = 523100;
    fields_.client_address = "127.0.0.1";
    fields_.method = "GET";
    fields_.path = "/ping";
  }
  LogLineFields fields_;
};

TEST_F(FormatAccessLineTest, PlainSampleLine) {
  // The latency is padded to 13 and the address to 15. "523.1µs" is 8 bytes but 7 code points, so
  // it gets 6 spaces of padding.
  EXPECT_EQ(FormatAccessLine(fields_),
            "[CHIRP] 2022/07/01 - 14:03:27 | 200 |       523.1µs |       127.0.0.1 | GET      \"/ping\"\n");
}

TEST_F(FormatAccessLineTest, ColouredSampleLine) {
  fields_.terminal = true;
  EXPECT_EQ(FormatAccessLine(fields_),
            "[CHIRP] 2022/07/01 - 14:03:27 |\x1b[97;42m 200 \x1b[0m|       523.1µs |       127.0.0.1 |"
            "\x1b[97;44m GET     \x1b[0m \"/ping\"\n");
}

TEST_F(FormatAccessLineTest, ColoursFollowStatusAndMethod) {
  struct Case {
    int status;
    std::string method;
    std::string status_colour;
    std::string method_colour;
  };
  // Statuses outside the 200, 300 and 400 ranges share one colour, so 101 looks like 500. An
  // unlisted method, and "get" in lower case, has just the reset sequence as its colour.
  const Case cases[] = {
      {404, "HEAD", "\x1b[90;43m", "\x1b[97;45m"},   {404, "POST", "\x1b[90;43m", "\x1b[97;46m"},
      {301, "PUT", "\x1b[90;47m", "\x1b[90;43m"},    {500, "DELETE", "\x1b[97;41m", "\x1b[97;41m"},
      {101, "PATCH", "\x1b[97;41m", "\x1b[97;42m"},  {299, "OPTIONS", "\x1b[97;42m", "\x1b[90;47m"},
      {200, "PROPFIND", "\x1b[97;42m", "\x1b[0m"},   {200, "get", "\x1b[97;42m", "\x1b[0m"},
  };
  fields_.terminal = true;
  for (const Case& c : cases) {
    fields_.status = c.status;
    fields_.method = c.method;
    std::string line = FormatAccessLine(fields_);
    EXPECT_NE(line.find("|" + c.status_colour + " " + std::to_string(c.status) + " \x1b[0m|"), std::string::npos) << line;
    EXPECT_NE(line.find("|" + c.method_colour + " " + c.method), std::string::npos) << line;
  }
}

TEST_F(FormatAccessLineTest, WidthsCountCodePointsAndNeverCut) {
  fields_.method = "PROPFIND";
  fields_.client_address = "2001:db8:85a3::8a2e:370:7334";
  // 75.5 seconds become 1m15s, not 1m16s: the fraction is dropped, not rounded.
  fields_.latency = 75500000000;  // cut to whole seconds above a minute
  fields_.status = 1000;
  EXPECT_EQ(FormatAccessLine(fields_),
            "[CHIRP] 2022/07/01 - 14:03:27 | 1000 |         1m15s | 2001:db8:85a3::8a2e:370:7334 | PROPFIND  \"/ping\"\n");
}

TEST_F(FormatAccessLineTest, EmptyClientAddressLeavesFifteenSpaces) {
  fields_.client_address = "";
  // Seventeen spaces stand between the bars: the 15 of the empty column and one on either side.
  EXPECT_NE(FormatAccessLine(fields_).find("|                 | GET"), std::string::npos);
}

TEST_F(FormatAccessLineTest, ErrorLinesFollowTheLine) {
  // The error text brings its own newline and is added as it is.
  fields_.error_text = "Error #01: write tcp: broken pipe\n";
  std::string text = FormatAccessLine(fields_);
  EXPECT_TRUE(text.ends_with("\"/ping\"\nError #01: write tcp: broken pipe\n")) << text;
}

TEST(RequestErrors, NumbersEntriesWithTwoDigitsAndPrintsMeta) {
  RequestErrors errors;
  // One hundred entries reach the point where the two-digit number grows to three, and only the
  // second has a meta line.
  for (int i = 1; i <= 100; ++i) {
    errors.Append(std::make_shared<RequestError>(base::MakeError("e" + std::to_string(i)), ErrorKind::kPrivate,
                                                 i == 2 ? std::optional<std::string>("m") : std::nullopt));
  }
  std::string lines = errors.ErrorLines();
  EXPECT_TRUE(lines.starts_with("Error #01: e1\nError #02: e2\n     Meta: m\nError #03: e3\n")) << lines.substr(0, 80);
  EXPECT_NE(lines.find("Error #09: e9\nError #10: e10\n"), std::string::npos);
  EXPECT_TRUE(lines.ends_with("Error #99: e99\nError #100: e100\n"));
  EXPECT_EQ(RequestErrors().ErrorLines(), "");
}

TEST(RequestErrors, OfKindKeepsEntriesSharingAFlag) {
  RequestErrors errors;
  // Kinds are bit flags: 3 shares a bit with kPrivate and is kept, 2 does not and is left out.
  errors.Append(std::make_shared<RequestError>(base::MakeError("public"), static_cast<ErrorKind>(2)));
  errors.Append(std::make_shared<RequestError>(base::MakeError("private"), ErrorKind::kPrivate));
  errors.Append(std::make_shared<RequestError>(base::MakeError("both"), static_cast<ErrorKind>(3)));
  RequestErrors selected = errors.OfKind(ErrorKind::kPrivate);
  ASSERT_EQ(selected.size(), 2u);
  // Numbers are given after selection, so the second entry appended prints as #01.
  EXPECT_EQ(selected.ErrorLines(), "Error #01: private\nError #02: both\n");
  std::string same;
  // The direct route must write the same text as selecting first and printing after.
  errors.AppendErrorLinesOfKind(same, ErrorKind::kPrivate);
  EXPECT_EQ(same, selected.ErrorLines());
}

TEST(TerminalTest, DumbTermOrNoTerminalMeansNoColour) {
  // A pipe is not a terminal, so the answer is no with or without a terminal name.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(TerminalTest(nullptr, fds[1]));
  EXPECT_FALSE(TerminalTest("xterm", fds[1]));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace chirp::web

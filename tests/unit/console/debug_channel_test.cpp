/*
 * Pins down the debug output: how a line is formatted, which run mode lets it out, on which
 * descriptor it lands, and how a mode name is parsed or refused. Formatting is checked on returned
 * strings. The writing tests capture a standard descriptor and set the mode through a scoped
 * guard, because the writers follow the mode selected last.
 */
#include "console/debug_channel.h"

#include <gtest/gtest.h>

#include "support/fakes.h"
#include "support/run_mode_guard.h"

namespace chirp::console {
namespace {

// The format alone decides whether a line feed is added. An argument that ends in one does not
// count, so that row ends in two.
TEST(FormatDebugLine, AddsOneLineFeedOnlyWhenTheFormatLacksIt) {
  struct Case {
    std::string format;
    std::string argument;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "", "[CHIRP-debug] plain\n"},
      {"ends\n", "", "[CHIRP-debug] ends\n"},
      {"twice\n\n", "", "[CHIRP-debug] twice\n\n"},
      {"", "", "[CHIRP-debug] \n"},
      {"arg %s", "ends with lf\n", "[CHIRP-debug] arg ends with lf\n\n"},
      {"first\nsecond", "", "[CHIRP-debug] first\nsecond\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDebugLine(c.format, {c.argument}), c.expected) << c.format;
  }
}

TEST(FormatDebugLine, WidthsPadByCodePointsAndNeverCut) {
  EXPECT_EQ(FormatDebugLine("%-6s %-25s --> %s (%d handlers)\n", {"GET", "/ping", "chirp::PingHandler", 3}),
            "[CHIRP-debug] GET    /ping                     --> chirp::PingHandler (3 handlers)\n");
  // The first two arguments are one character of two bytes each, so width 4 adds three spaces and
  // width 3 adds two. The third is longer than its width and stays whole.
  EXPECT_EQ(FormatDebugLine("[%-4s][%3s][%-2s]", {"é", "µ", "longer"}), "[CHIRP-debug] [é   ][  µ][longer]\n");
  EXPECT_EQ(FormatDebugLine("%d%% %v", {42, "v"}), "[CHIRP-debug] 42% v\n");
}

TEST(WriteDebugLine, IsSilentOutsideDebugMode) {
  chirp::testing::CapturedFd out(STDOUT_FILENO);
  const chirp::testing::ScopedRunMode run_mode("release");
  WriteDebugLine("hidden %s", "x");
  WriteDebugError(std::string("hidden"));
  // Test mode is as silent as release, so the one line expected comes from the debug call below.
  SelectRunMode("test");
  WriteDebugLine("hidden");
  SelectRunMode("debug");
  WriteDebugLine("shown %d", 1);
  EXPECT_EQ(out.Text(), "[CHIRP-debug] shown 1\n");
}

TEST(WriteDebugError, WritesTheErrorLineOnStandardError) {
  chirp::testing::CapturedFd err(STDERR_FILENO);
  const chirp::testing::ScopedRunMode run_mode("debug");
  // No error writes nothing. The message below ends in its own line feed and still gets another,
  // hence the two at the end.
  WriteDebugError(std::nullopt);
  WriteDebugError(std::string("listen tcp :1: boom\n"));
  EXPECT_EQ(err.Text(), "[CHIRP-debug] [ERROR] listen tcp :1: boom\n\n");
}

TEST(ParseRunMode, MatchesExactly) {
  RunMode mode;
  // The empty name selects debug.
  EXPECT_TRUE(ParseRunMode("", mode));
  EXPECT_EQ(mode, RunMode::kDebug);
  EXPECT_TRUE(ParseRunMode("test", mode));
  EXPECT_EQ(mode, RunMode::kTest);
  for (const char* bad : {"Release", "DEBUG", " debug", "debug ", "prod"}) EXPECT_FALSE(ParseRunMode(bad, mode)) << bad;
}

std::string EscapedForRegex(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The report's stack begins at the stop: SelectRunMode, then its caller at the line of the call.
TEST(SelectRunModeDeathTest, AnUnknownNameStopsWithTheStackFromTheStop) {
  const std::string report_from_line =
      "^fatal: chirp mode unknown: prod \\(available mode: debug release test\\)\n\nstack:\n"
      " 0# chirp::console::SelectRunMode\\([^\n]*\\) at src/console/run_mode\\.cpp:[0-9]+\n"
      " 1# [^\n]* at " + EscapedForRegex(__FILE__) + ":";
  // The line number and the call must share one source line, since the report names the line of
  // the call. The exit with status 2 happens in a child process.
  const int line = __LINE__; EXPECT_EXIT(SelectRunMode("prod"), ::testing::ExitedWithCode(2), report_from_line + std::to_string(line) + "\n");
}

}  // namespace
}  // namespace chirp::console

// The program's start: run modes, the start-up lines byte for byte, PORT handling.
#include "e2e/chirp_fixture.h"

namespace chirp::testing {
namespace {

// The debug-mode output shared by runs that get as far as serving, up to but not including the
// PORT line, since that one depends on the environment. Tests append their own last two lines and
// compare the whole text with ==, so a changed tab, blank line or column width fails them.
const std::string kStartLines =
    "hello 5\n"
    "[CHIRP-debug] [WARNING] Creating an Engine instance with the Logger and Recovery middleware already attached.\n"
    "\n"
    "[CHIRP-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
    " - using env:\texport CHIRP_MODE=release\n"
    " - using code:\tchirp::console::SelectRunMode(\"release\")\n"
    "\n"
    "[CHIRP-debug] GET    /ping                     --> chirp::PingHandler (3 handlers)\n";

// Takes the child's whole set of extra variables and leaves the waiting to each test: for a line,
// for a port, or for the exit when the start is meant to fail.
std::unique_ptr<Process> Launch(std::map<std::string, std::string> env) {
  return std::make_unique<Process>(ProcessOptions{CHIRP_BINARY, std::move(env)});
}

TEST(Startup, DebugRunPrintsTheTenLinesWithPortUnset) {
  // Port 8080 may be taken on the machine; the lines up to listening come out either way.
  auto chirp = Launch({});
  const std::string expected = kStartLines +
                               "[CHIRP-debug] Environment variable PORT is undefined. Using port :8080 by default\n"
                               "[CHIRP-debug] Listening and serving HTTP on :8080\n";
  // Waiting for the last expected line comes first; comparing earlier could see only part of the
  // output.
  ASSERT_TRUE(chirp->WaitForStdout("Listening and serving HTTP on :8080\n"));
  EXPECT_EQ(chirp->Stdout(), expected);
}

TEST(Startup, EmptyPortMeansTheDefault) {
  // A variable that is set but empty must act like an unset one: PORT falls back to 8080, and
  // CHIRP_MODE to debug, without which the line looked for below would not be printed.
  auto chirp = Launch({{"PORT", ""}, {"CHIRP_MODE", ""}});
  ASSERT_TRUE(chirp->WaitForStdout("Listening and serving HTTP on :8080\n"));
  EXPECT_NE(chirp->Stdout().find("PORT is undefined"), std::string::npos);
}

TEST(Startup, PortSetIsQuotedAndListenedOn) {
  int port = FreePort();
  auto chirp = Launch({{"PORT", std::to_string(port)}});
  ASSERT_TRUE(WaitForPort(port));
  // The port appears in two forms, quoted as the variable's value and bare after the colon: 4000
  // would give PORT="4000" and then :4000.
  EXPECT_EQ(chirp->Stdout(), kStartLines + "[CHIRP-debug] Environment variable PORT=\"" + std::to_string(port) +
                                 "\"\n[CHIRP-debug] Listening and serving HTTP on :" + std::to_string(port) + "\n");
  auto answer = Exchange(port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"message":"pong"})");
}

TEST(Startup, PortZeroListensOnAPortTheSystemPicks) {
  auto chirp = Launch({{"PORT", "0"}});
  // The line repeats the requested 0, not the port chosen by the system, so the test has no port
  // to connect to and checks instead that the process keeps running.
  ASSERT_TRUE(chirp->WaitForStdout("Listening and serving HTTP on :0\n"));
  EXPECT_FALSE(chirp->Wait(300ms)) << "serving ended: " << chirp->Stderr();
}

// The value goes into PORT and is expected back unchanged in both the listening line and the
// error.
struct BadPort {
  std::string value;
  std::string error;  // part of the serving-error line
};

class BadPortTest : public ::testing::TestWithParam<BadPort> {};

TEST_P(BadPortTest, ListeningLineThenTheErrorAndExitOne) {
  auto chirp = Launch({{"PORT", GetParam().value}});
  // Both streams are read only after the exit, when nothing more can be written to them.
  auto status = chirp->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  // The listening line is printed before the address is tried, so it ends standard output even for
  // a port that can't be used.
  EXPECT_TRUE(chirp->Stdout().ends_with("[CHIRP-debug] Listening and serving HTTP on :" + GetParam().value + "\n"));
  std::string err = chirp->Stderr();
  EXPECT_TRUE(err.starts_with("[CHIRP-debug] [ERROR] listen tcp :" + GetParam().value + ": ")) << err;
  EXPECT_NE(err.find(GetParam().error), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("\n"));
}

// 65536 is the first number past the 16-bit port range, and the twenty-digit value exceeds 64
// bits, so it must not wrap into a valid port. "-1" counts as a service name rather than a number,
// and "80:80" becomes the address ":80:80".
INSTANTIATE_TEST_SUITE_P(Values, BadPortTest,
                         ::testing::Values(BadPort{"70000", "invalid port"}, BadPort{"65536", "invalid port"},
                                           BadPort{"99999999999999999999", "invalid port"},
                                           BadPort{"nosuchservice", "unknown port"}, BadPort{"80:80", "too many colons"},
                                           BadPort{"-1", "unknown port"}));

TEST(Startup, ServiceNameIsLookedUp) {
  // "http" is port 80; binding it fails as non-root, serving it works as root: either way
  // the line names the port through the name, never an unknown-port error.
  auto chirp = Launch({{"PORT", "http"}, {"CHIRP_MODE", "debug"}});
  ASSERT_TRUE(chirp->WaitForStdout("Listening and serving HTTP on :http\n"));
  // The result is ignored because both outcomes are accepted; the wait only gives an error time to
  // reach standard error.
  chirp->Wait(300ms);
  EXPECT_EQ(chirp->Stderr().find("unknown port"), std::string::npos) << chirp->Stderr();
}

TEST(Startup, ReleaseAndTestModesPrintOnlyTheGreeting) {
  for (const char* mode : {"release", "test"}) {
    int port = FreePort();
    auto chirp = Launch({{"PORT", std::to_string(port)}, {"CHIRP_MODE", mode}});
    ASSERT_TRUE(WaitForPort(port));
    EXPECT_EQ(chirp->Stdout(), "hello 5\n") << mode;
    // Outside debug mode the serving error is silent too, which leaves exit status 1 as the only
    // sign of a bad port.
    auto bad = Launch({{"PORT", "70000"}, {"CHIRP_MODE", mode}});
    EXPECT_EQ(bad->Wait(), 1);
    EXPECT_EQ(bad->Stdout(), "hello 5\n");
    EXPECT_EQ(bad->Stderr(), "");
  }
}

TEST(Startup, PortInUseEndsServingWithTheError) {
  int port = FreePort();
  // Has to hold the port before the second process starts, so that the second one fails at bind
  // and not while reading the port.
  auto first = StartChirp(port);
  auto second = Launch({{"PORT", std::to_string(port)}});
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_NE(second->Stderr().find("[CHIRP-debug] [ERROR] listen tcp :" + std::to_string(port) + ": bind: "),
            std::string::npos)
      << second->Stderr();
}

class BadModeTest : public ::testing::TestWithParam<std::string> {};

// The mode is checked before anything is printed: even the greeting is missing, and status 2 sets
// this apart from the 1 of a serving error.
TEST_P(BadModeTest, StopsWithStatusTwoAndNothingOnStandardOutput) {
  auto chirp = Launch({{"CHIRP_MODE", GetParam()}});
  EXPECT_EQ(chirp->Wait(), 2);
  EXPECT_EQ(chirp->Stdout(), "");
  std::string err = chirp->Stderr();
  std::string first_line = err.substr(0, err.find('\n'));
  EXPECT_TRUE(first_line.ends_with("chirp mode unknown: " + GetParam() + " (available mode: debug release test)"))
      << err;
  // The 1 stands for the newline, so this needs at least one byte after the first line.
  EXPECT_GT(err.size(), first_line.size() + 1) << "a description of the call stack follows";
}

// Mode names match byte for byte: neither case nor surrounding spaces are forgiven. The empty
// string is not listed because it selects the default mode.
INSTANTIATE_TEST_SUITE_P(Values, BadModeTest, ::testing::Values("Release", "DEBUG", " debug", "prod", "test "));

}  // namespace
}  // namespace chirp::testing

// The program's start: run modes, the start-up lines byte for byte, PORT handling.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>
#include <string_view>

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
  int port = 0;
  auto chirp = StartChirpOnFreePort(port, {.env = {{"CHIRP_MODE", "debug"}}});
  EXPECT_EQ(chirp->Stdout(), kStartLines + "[CHIRP-debug] Environment variable PORT=\"" + std::to_string(port) +
                                 "\"\n[CHIRP-debug] Listening and serving HTTP on :" + std::to_string(port) + "\n");
  auto answer = Exchange(port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"message":"pong"})");
}

TEST(Startup, PortZeroListensOnAPortTheSystemPicks) {
  NotifySocket notify;
  ASSERT_TRUE(notify.Bound());
  auto chirp = Launch({{"PORT", "0"}, {"NOTIFY_SOCKET", notify.Path()}});
  ASSERT_TRUE(chirp->WaitForStdout("Listening and serving HTTP on :0\n"));
  // Ready once it listens and serves; a listen that failed would end it instead.
  std::optional<std::string> ready;
  for (int round = 0; round < 1000 && !ready && !chirp->Wait(0ms); ++round) ready = notify.Receive(20ms);
  EXPECT_TRUE(ready) << "not serving: " << chirp->Stderr();
  EXPECT_FALSE(chirp->Wait(0ms)) << "serving ended: " << chirp->Stderr();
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
  // "http" is port 80: as root chirp serves it and says it is ready; otherwise, or when the
  // port is taken, the bind fails, which comes only after the name was looked up. Either
  // way the line names the port through the name, never an unknown-port error.
  NotifySocket notify;
  ASSERT_TRUE(notify.Bound());
  auto chirp = Launch({{"PORT", "http"}, {"CHIRP_MODE", "debug"}, {"NOTIFY_SOCKET", notify.Path()}});
  ASSERT_TRUE(chirp->WaitForStdout("Listening and serving HTTP on :http\n"));
  bool ready = false;
  std::optional<int> status;
  for (int round = 0; round < 1000 && !ready && !status; ++round) {
    ready = notify.Receive(20ms).has_value();
    status = chirp->Wait(0ms);
  }
  ASSERT_TRUE(ready || status) << "neither ready nor ended; stderr: " << chirp->Stderr();
  const std::string err = chirp->Stderr();
  EXPECT_EQ(err.find("unknown port"), std::string::npos) << err;
  if (!ready) {
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(err.starts_with("[CHIRP-debug] [ERROR] listen tcp :http: bind: ")) << err;
  }
}

TEST(Startup, ReleaseAndTestModesPrintOnlyTheGreeting) {
  for (const char* mode : {"release", "test"}) {
    int port = 0;
    auto chirp = StartChirpOnFreePort(port, {.env = {{"CHIRP_MODE", mode}}});
    EXPECT_EQ(chirp->Stdout(), "hello 5\n") << mode;
    EXPECT_EQ(chirp->Stderr(), "") << mode;
  }
}

// A TCP port that a listening socket of the test holds on all IPv4 addresses.
class HeldPort {
 public:
  HeldPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no port to hold: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A failed listen ends serving with exit status 1 and exactly one line on standard error,
// in every mode: the serving-error line in debug mode; in release and test mode, where that
// line is silent, a dated "http: " line, so a supervisor's log says why the program ended.
TEST(Startup, AFailedListenLeavesOneLineOnStandardErrorInEveryMode) {
  HeldPort held;
  const std::string in_use = std::to_string(held.Port());
  const struct {
    std::string port;
    std::string error;  // the end of the error's message
  } cases[] = {
      {"nosuchservice", ": unknown port"},
      {"70000", ": invalid port"},
      {in_use, ": bind: Address already in use"},
  };
  const std::regex dated(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: listen .*\n)");
  for (const auto& c : cases) {
    const std::string message = "listen tcp :" + c.port;
    for (const char* mode : {"debug", "release", "test"}) {
      SCOPED_TRACE("PORT=" + c.port + " CHIRP_MODE=" + mode);
      auto chirp = Launch({{"PORT", c.port}, {"CHIRP_MODE", mode}});
      EXPECT_EQ(chirp->Wait(), 1);
      const std::string err = chirp->Stderr();
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_TRUE(err.ends_with(c.error + "\n")) << err;
      if (std::string_view(mode) == "debug") {
        EXPECT_TRUE(err.starts_with("[CHIRP-debug] [ERROR] " + message + ": ")) << err;
        EXPECT_TRUE(chirp->Stdout().ends_with("[CHIRP-debug] Listening and serving HTTP on :" + c.port + "\n"));
      } else {
        EXPECT_TRUE(std::regex_match(err, dated)) << err;
        EXPECT_EQ(err.find(" http: " + message + ": "), 19u) << err;
        EXPECT_EQ(chirp->Stdout(), "hello 5\n");
      }
    }
  }
}

class BadModeTest : public ::testing::TestWithParam<std::string> {};

TEST_P(BadModeTest, StopsWithStatusTwoAndNothingOnStandardOutput) {
  auto chirp = Launch({{"CHIRP_MODE", GetParam()}});
  // Its description of the call stack takes a while under a sanitizer and load; the bound is
  // only for a chirp that does not end.
  EXPECT_EQ(chirp->Wait(60s), 2);
  EXPECT_EQ(chirp->Stdout(), "");
  std::string err = chirp->Stderr();
  std::string first_line = err.substr(0, err.find('\n'));
  EXPECT_TRUE(first_line.ends_with("chirp mode unknown: " + GetParam() + " (available mode: debug release test)"))
      << err;
  EXPECT_GT(err.size(), first_line.size() + 1) << "a description of the call stack follows";
}

// Mode names match byte for byte: neither case nor surrounding spaces are forgiven. The empty
// string is not listed because it selects the default mode.
INSTANTIATE_TEST_SUITE_P(Values, BadModeTest, ::testing::Values("Release", "DEBUG", " debug", "prod", "test "));

}  // namespace
}  // namespace chirp::testing

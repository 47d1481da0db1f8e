// Failures in handlers through the real server layer: the answer, the report, the log
// line, and the next request served as usual.
#include <filesystem>

#include "e2e/chirp_fixture.h"
#include "support/requests.h"

namespace chirp::testing {
namespace {

// Nothing starts in a SetUp: the tests differ in mode and working directory, so each calls Start
// first, and server_ is null until then.
class FailureTest : public ::testing::Test {
 protected:
  // `mode` wins over the release default, which StartChirp adds only when the environment names
  // none. An empty `cwd` leaves the server in the test's own directory.
  void Start(const std::string& mode, const std::string& cwd = "") {
    server_ = StartChirpOnFreePort(port_, {.program = CHIRP_TEST_SERVER, .env = {{"CHIRP_MODE", mode}}, .cwd = cwd});
  }
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

TEST_F(FailureTest, FailureBeforeTheHeaderIsAnswered500AndTheServiceGoesOn) {
  Start("release");
  auto failed = Exchange(port_, "GET /fail/before HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "");
  EXPECT_EQ(failed->Field("X-Before"), "set");
  // The answer can arrive before the log line has come through the pipe, so the line's end is
  // awaited before the output is searched.
  ASSERT_TRUE(server_->WaitForStdout("\"/fail/before\"\n"));
  EXPECT_NE(server_->Stdout().find("| 500 |"), std::string::npos);
  std::string err = server_->Stderr();
  EXPECT_TRUE(err.starts_with("\n\n\x1b[31m")) << err;
  EXPECT_NE(err.find(" panic recovered:\nfailed before the header\n"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("\x1b[0m\n"));

  auto next = Exchange(port_, kPing);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(FailureTest, FailureAfterTheHeaderKeepsWhatWasSentAndLogs500) {
  Start("debug");
  // One client is kept for both requests, so the ping at the end also shows that the connection
  // outlives the failure.
  Client client(port_);
  client.Send("GET /fail/after HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "partial");
  ASSERT_TRUE(server_->WaitForStdout("\"/fail/after\"\n"));
  std::string out = server_->Stdout();
  std::size_t warning = out.find("Wanted to override status code 200 with 500\n");
  ASSERT_NE(warning, std::string::npos) << out;
  EXPECT_LT(warning, out.find("| 500 |"));
  client.Send(kPing);
  auto next = client.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(FailureTest, StackNamesTheRaisingLineWithItsSourceWhenTheSourcesAreThere) {
  // Paths in the debug info are relative to the source tree, so run from there.
  Start("release", CHIRP_SOURCE_DIR);
  ASSERT_TRUE(Exchange(port_, "GET /fail/before HTTP/1.1\r\nHost: x\r\n\r\n"));
  // This reset sequence ends the report, so the whole stack is in once it is seen.
  ASSERT_TRUE(server_->WaitForStderr("\x1b[0m\n"));
  std::string err = server_->Stderr();
  // 25 is the length of "failed before the header\n", so `first` is where the first stack frame
  // begins.
  std::size_t first = err.find("failed before the header\n") + 25;
  // The inner find ends the frame's first line and the outer one its second, so `frame` holds the
  // path line and the source line under it.
  std::string frame = err.substr(first, err.find('\n', err.find('\n', first) + 1) - first);
  EXPECT_TRUE(frame.starts_with("tests/support/test_server.cpp:")) << err;
  EXPECT_NE(frame.find("\tFailBeforeHeader: throw std::runtime_error(\"failed before the header\");"), std::string::npos)
      << err;
}

TEST_F(FailureTest, WithoutTheSourcesEveryFrameIsOneLine) {
  Start("release", std::filesystem::temp_directory_path().string());
  ASSERT_TRUE(Exchange(port_, "GET /fail/before HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(server_->WaitForStderr("\x1b[0m\n"));
  std::string err = server_->Stderr();
  std::size_t first = err.find("failed before the header\n") + 25;
  std::string stack = err.substr(first, err.rfind("\x1b[0m") - first);
  ASSERT_FALSE(stack.empty());
  // The project's own paths are relative and cannot be read from here; system headers can.
  for (const char* own : {"\nsrc/", "\ntests/"}) {
    // Both patterns begin with a newline and so match only at the start of a line; the very first
    // line has none before it and is checked after the loop.
    for (std::size_t at = stack.find(own); at != std::string::npos; at = stack.find(own, at + 1)) {
      std::size_t next = stack.find('\n', at + 1);
      ASSERT_NE(next, std::string::npos);
      EXPECT_NE(stack[next + 1], '\t') << stack;
    }
  }
  EXPECT_TRUE(stack.starts_with("tests/support/test_server.cpp:")) << stack;
  EXPECT_NE(stack[stack.find('\n') + 1], '\t') << stack;
}

}  // namespace
}  // namespace chirp::testing

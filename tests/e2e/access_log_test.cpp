// Access-log lines as the real program writes them.
#include <atomic>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "e2e/chirp_fixture.h"
#include "support/requests.h"

namespace chirp::testing {
namespace {

// Runs the real program, sends it requests over its port and compares the text it writes to its
// output streams with exact access-log lines. Most tests go through the fixture's process: they
// send with Exchange or a Client, wait until an expected line shows up in the captured output, and
// only then examine all of it. The terminal test starts its own processes instead, because it
// needs standard output on a pty. This pattern ends with a line break inside the raw string, so a
// line without its newline does not match.
const std::regex kPlainPingLine(
    R"(\[CHIRP\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| {0,12}[0-9.]+(ns|µs|ms|s) \|       127\.0\.0\.1 \| GET      "/ping"
)");

using AccessLogTest = ChirpTest;

TEST_F(AccessLogTest, PlainLineForPingWhenStandardOutputIsAPipe) {
  ASSERT_TRUE(Exchange(port_, kPing));
  ASSERT_TRUE(chirp_->WaitForStdout("\"/ping\"\n"));
  std::string out = chirp_->Stdout();
  ASSERT_TRUE(out.starts_with("hello 5\n"));
  // The greeting "hello 5\n" is 8 characters, hence the 8. regex_match must cover all the rest, so
  // a second line or stray text fails too.
  EXPECT_TRUE(std::regex_match(out.substr(8), kPlainPingLine)) << out;
}

TEST_F(AccessLogTest, OneLinePerNotFoundAndNoneForRedirectsOrRefusals) {
  ASSERT_TRUE(Exchange(port_, "HEAD /ping HTTP/1.1\r\nHost: x\r\n\r\n", true));
  ASSERT_TRUE(Exchange(port_, "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(Exchange(port_, "GET /ping/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Exchange(port_, "GET /ping HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(Exchange(port_, "GET /caf%C3%A9?q=%20 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The logged path is decoded (%C3%A9 becomes é) while the query stays as sent (%20). This is the
  // last request, so its line is the one to wait for before counting.
  ASSERT_TRUE(chirp_->WaitForStdout("\"/café?q=%20\"\n"));
  std::string out = chirp_->Stdout();
  // Five requests give three lines: HEAD, POST and the café path. The redirected "/ping/" and the
  // request without Host add none.
  EXPECT_EQ(AccessLines(*chirp_), 3) << out;
  EXPECT_NE(out.find("| 404 |"), std::string::npos);
  EXPECT_NE(out.find("| HEAD     \"/ping\"\n"), std::string::npos);
  EXPECT_NE(out.find("| POST     \"/ping\"\n"), std::string::npos);
  EXPECT_EQ(out.find("/ping/"), std::string::npos);
}

TEST_F(AccessLogTest, Ipv6PeerIsShownAsLoopbackRightAligned) {
  Client client(port_, true);
  ASSERT_TRUE(client.Connected());
  client.Send(kPing);
  ASSERT_TRUE(client.Read());
  ASSERT_TRUE(chirp_->WaitForStdout("\"/ping\"\n"));
  // The client column is 15 wide: 12 spaces pad "::1", as 6 pad the IPv4 loopback address in the
  // other tests.
  EXPECT_NE(chirp_->Stdout().find(" |             ::1 | GET "), std::string::npos) << chirp_->Stdout();
}

TEST_F(AccessLogTest, ForwardedForFromAnUntrustedPeerIsIgnored) {
  ASSERT_TRUE(Exchange(port_, "GET /ping HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n"));
  ASSERT_TRUE(chirp_->WaitForStdout("\"/ping\"\n"));
  EXPECT_NE(chirp_->Stdout().find("|       127.0.0.1 |"), std::string::npos);
  EXPECT_EQ(chirp_->Stdout().find("203.0.113.9"), std::string::npos);
}

// A request's line goes out before any byte of its answer does: a client that has its answer
// finds the line written already, one request at a time and through a pipelined batch.
TEST_F(AccessLogTest, EveryAnswerFindsItsLineWrittenBeforeIt) {
  Client client(port_);
  ASSERT_TRUE(client.Connected());
  int answered = 0;
  for (; answered < 30; ++answered) {
    client.Send(kPing);
    ASSERT_TRUE(client.Read()) << "request " << answered;
    // Checked at once, without waiting, since a wait would hide a line written after its answer.
    // With one request outstanding the count must be exact.
    ASSERT_EQ(AccessLines(*chirp_), answered + 1) << "an answer came before its line";
  }
  std::string batch;
  for (int i = 0; i < 200; ++i) batch += kPing;
  client.Send(batch);
  for (int i = 0; i < 200; ++i, ++answered) {
    ASSERT_TRUE(client.Read()) << "batched request " << i;
    // At least, not exactly: later requests of the batch may already be logged when this answer is
    // read. The count runs on from 30, so the last answer needs 230 lines.
    ASSERT_GE(AccessLines(*chirp_), answered + 1) << "an answer came before its line";
  }
}

TEST_F(AccessLogTest, TwentyConcurrentClientsGiveTwentyWholeLines) {
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([this] {
      Client client(port_);
      for (int j = 0; j < 5; ++j) {
        client.Send(kPing);
        client.Read();
      }
    });
  }
  for (auto& client : clients) client.join();
  // Running out of time does not fail here; the count below reports it. 20 clients with 5 requests
  // each make 100 lines.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (AccessLines(*chirp_) < 100 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::string out = chirp_->Stdout().substr(8);
  std::regex lines("(" + std::string(R"(\[CHIRP\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| {0,12}[0-9.]+(ns|µs|ms|s) \|       127\.0\.0\.1 \| GET      "/ping"
)") + ")+");
  EXPECT_EQ(AccessLines(*chirp_), 100);
  // The repeated pattern must span the whole output, so two lines mixed into each other fail even
  // when the count is right.
  EXPECT_TRUE(std::regex_match(out, lines)) << out;
}

// A reader of standard output that dies: serving goes on, and standard error says once that
// the log is lost, however many lines are lost after it (from several loops at once).
TEST_F(AccessLogTest, AReaderThatDiesIsReportedOnceOnStandardErrorAndServingGoesOn) {
  ASSERT_TRUE(Exchange(port_, kPing));
  ASSERT_TRUE(chirp_->WaitForStdout("\"/ping\"\n"));
  chirp_->CloseStdout();
  std::vector<std::thread> clients;
  std::atomic<int> answered = 0;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([this, &answered] {
      Client client(port_);
      for (int j = 0; j < 25; ++j) {
        client.Send(kPing);
        std::optional<HttpAnswer> answer = client.Read();
        if (answer && answer->status == 200) ++answered;
      }
    });
  }
  for (auto& client : clients) client.join();
  // 8 clients with 25 requests each: not one answer may be lost with the log.
  EXPECT_EQ(answered, 200);
  const std::string report =
      " console: writing to standard output failed: Broken pipe (EPIPE); access-log lines are lost until it works "
      "again\n";
  ASSERT_TRUE(chirp_->WaitForStderr(report)) << chirp_->Stderr();
  ASSERT_TRUE(Exchange(port_, kPing)) << "served after the report too";
  // Taken after the extra request, so a second report already captured by then is counted as well.
  const std::string err = chirp_->Stderr();
  std::size_t reports = 0;
  // Stepping one past each hit keeps find from returning the same place forever.
  for (std::size_t at = 0; (at = err.find("console: writing to standard output", at)) != std::string::npos; ++at) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u) << err;
}

TEST(AccessLogTerminal, ColouredOnATerminalAndPlainWithDumbTerm) {
  for (bool dumb : {false, true}) {
    ProcessOptions options{.stdout_on_pty = true};
    if (dumb) options.env["TERM"] = "dumb";
    int port = 0;
    auto chirp = StartChirpOnFreePort(port, options);
    ASSERT_TRUE(Exchange(port, kPing));
    // No "\n" after the path here, unlike the pipe tests: a terminal usually turns it into "\r\n".
    ASSERT_TRUE(chirp->WaitForStdout("\"/ping\""));
    std::string out = chirp->Stdout();
    const std::string coloured_status = "|\x1b[97;42m 200 \x1b[0m|";
    const std::string coloured_method = "|\x1b[97;44m GET     \x1b[0m \"/ping\"";
    if (dumb) {
      // Looks for the start of an escape sequence anywhere in the output, not just in the access
      // line.
      EXPECT_EQ(out.find("\x1b["), std::string::npos) << out;
      EXPECT_NE(out.find("| GET      \"/ping\""), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(coloured_status), std::string::npos) << out;
      EXPECT_NE(out.find(coloured_method), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace chirp::testing

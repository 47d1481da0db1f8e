// chirp with a small memory bound for request input (the test server reads one from its
// environment): clients holding large unfinished heads are shed with a 503 that closes,
// while a keep-alive client and a fresh one go on being served; the count of those shed
// after the first is written when the notice's interval has passed.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/chirp_fixture.h"
#include "support/requests.h"

namespace chirp::testing {
namespace {

constexpr std::size_t kBound = 4 << 20;
constexpr int kHolders = 12;  // each holds a 1 MiB buffer: three times the bound in all

std::string UnfinishedHead(std::size_t size) {
  std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; head.size() + 100 <= size; ++i) {
    const std::string name = "X-Field-" + std::to_string(i) + ": ";
    head += name + std::string(98 - name.size(), 'v') + "\r\n";
  }
  return head;
}

// The holders, each sending a large unfinished head, with a ping on a keep-alive client
// between them; then how many were shed. `pings` counts the pings answered.
int Flood(int port, Client& steady, int& pings) {
  const std::string head = UnfinishedHead(600 * 1024);
  std::vector<std::unique_ptr<Client>> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<Client>(port));
    holders.back()->Send(head);
    steady.Send(kPing);
    auto answer = steady.Read();
    EXPECT_TRUE(answer) << "the keep-alive client lost a request";
    if (!answer) return 0;
    EXPECT_EQ(answer->status, 200);
    ++pings;
  }

  // Once chirp has read every holder's head and answered the keep-alive client after that,
  // it has decided whom to shed: its one loop handles the heads before the ping. Then each
  // holder ends its head, and has one answer: the 503 of a shed holder, which closes, or
  // the answer of a held one, whose head was kept whole.
  for (auto& holder : holders) EXPECT_TRUE(WaitUntilServerRead(port, *holder)) << "a head was not read";
  steady.Send(kPing);
  auto after = steady.Read();
  EXPECT_TRUE(after) << "the keep-alive client lost a request";
  if (!after) return 0;
  ++pings;
  int shed = 0;
  for (auto& holder : holders) holder->Send("\r\n");
  for (auto& holder : holders) {
    auto answer = holder->Read();
    EXPECT_TRUE(answer) << "a holder has no answer: " << holder->WhyNoAnswer();
    if (!answer) continue;
    if (answer->status == 200) {
      ++pings;
      continue;
    }
    ++shed;
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->Field("Connection"), "close");
    EXPECT_TRUE(holder->ClosedByPeer());
  }
  EXPECT_GE(shed, kHolders - static_cast<int>(kBound / (1 << 20))) << "more held than the bound allows";
  return shed;
}

// The test server with the small bound, on one CPU: with one loop, what it does with the
// heads comes before its answer to a request sent after them.
ProcessOptions BoundedServer(std::map<std::string, std::string> env = {}) {
  env.emplace("CHIRP_TEST_INPUT_BOUND", std::to_string(kBound));
  return {.program = CHIRP_TEST_SERVER, .env = std::move(env), .cpus = 1};
}

constexpr char kFirstLine[] = "bytes: shed 1 connection holding the largest unfinished input, answered 503";

// The shed notices on standard error, as the numbers they count: the first notice names the
// shed that started it, each later one counts those since the one before. `valid` turns false
// on any other line, or on a notice out of its place or with the wrong number of its noun.
std::vector<int> ShedNotices(const std::string& err, bool& valid) {
  static const std::regex notice(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: request input reached its memory bound of )" +
                                 std::to_string(kBound) +
                                 R"( bytes: shed (\d+) (connections?)( since the last notice)? holding the largest unfinished input, answered 503)");
  std::vector<int> counts;
  valid = true;
  for (std::size_t pos = 0, end; (end = err.find('\n', pos)) != std::string::npos; pos = end + 1) {
    const std::string line = err.substr(pos, end - pos);
    std::smatch match;
    if (!std::regex_match(line, match, notice)) {
      valid = false;
      continue;
    }
    const int count = std::stoi(match[1]);
    valid = valid && (count == 1) == (match[2] == "connection") && match[3].matched == !counts.empty() &&
            (!counts.empty() || count == 1);
    counts.push_back(count);
  }
  return counts;
}

// The most notices a burst lasting `burst` may have: the first, and one a notice interval on.
std::size_t MostNotices(std::chrono::steady_clock::duration burst, std::chrono::milliseconds interval) {
  return 1 + static_cast<std::size_t>(burst / interval);
}

TEST(InputBudgetTest, LargeUnfinishedHeadsAreShedWhileOrdinaryClientsAreServed) {
  int port = 0;
  auto chirp = StartChirpOnFreePort(port, BoundedServer());
  const auto start = std::chrono::steady_clock::now();
  Client steady(port);
  int pings = 0;
  Flood(port, steady, pings);

  auto fresh = Exchange(port, kPing);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  ++pings;
  EXPECT_TRUE(chirp->WaitForStderr(kFirstLine));
  // One line for many: the rest are counted for the next line, ten seconds on (which a test
  // the machine holds up for that long reaches).
  const auto burst = std::chrono::steady_clock::now() - start;
  const std::string err = chirp->Stderr();
  bool valid = false;
  EXPECT_LE(ShedNotices(err, valid).size(), MostNotices(burst, 10s)) << err;
  EXPECT_TRUE(valid) << err;
  // Only the served requests have access lines.
  EXPECT_EQ(AccessLines(*chirp), pings);
}

// The count of a burst is written once the interval has passed, though no shed follows and
// the server has nothing else to do: a loop wakes for it. The test server's interval is
// shorter here, but several times what the burst takes under a sanitizer and load.
TEST(InputBudgetTest, TheCountOfABurstIsWrittenOnceTheIntervalHasPassedWithNoLaterShed) {
  constexpr std::chrono::milliseconds kInterval = 6s;
  int port = 0;
  auto chirp = StartChirpOnFreePort(port, BoundedServer({{"CHIRP_TEST_SHED_INTERVAL_MS", std::to_string(kInterval.count())}}));
  const auto start = std::chrono::steady_clock::now();
  Client steady(port);
  int pings = 0;
  const int shed = Flood(port, steady, pings);
  ASSERT_GE(shed, 2);
  const auto burst = std::chrono::steady_clock::now() - start;

  // No shed follows the burst: the last of them is counted only because a loop woke for it.
  // Within the interval, the burst has two notices, the first and its count; a burst the
  // machine held up for longer than an interval may have a count more for each.
  bool valid = false;
  const auto counted = [&] {
    const std::vector<int> notices = ShedNotices(chirp->Stderr(), valid);
    return std::accumulate(notices.begin(), notices.end(), 0);
  };
  const auto deadline = std::chrono::steady_clock::now() + kInterval + 10s;
  while (counted() < shed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const std::string err = chirp->Stderr();
  const std::vector<int> notices = ShedNotices(err, valid);
  EXPECT_EQ(std::accumulate(notices.begin(), notices.end(), 0), shed) << err;
  EXPECT_TRUE(valid) << err;
  EXPECT_GE(notices.size(), 2u) << err;
  EXPECT_LE(notices.size(), MostNotices(burst, kInterval) + 1) << err;
  // The keep-alive client is still served after the loops woke with nothing to do.
  steady.Send(kPing);
  auto answer = steady.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

}  // namespace
}  // namespace chirp::testing

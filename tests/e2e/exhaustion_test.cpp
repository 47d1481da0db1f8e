// chirp with far fewer descriptors than clients: every failed accept is reported and
// retried after a pause that doubles up to a second and starts again after a success; the
// connections chirp holds are served throughout, and once clients leave it accepts again.
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "e2e/chirp_fixture.h"
#include "support/requests.h"

namespace chirp::testing {
namespace {

constexpr int kMaxFds = 64;
constexpr int kClients = 200;
constexpr int kServedFirst = 20;  // well inside the limit next to chirp's own descriptors

// The pauses of the accept-error reports in `err` from `from` on; fails when a line of
// standard error is anything else.
std::vector<std::string> RetryPauses(const std::string& err, std::size_t from, int port) {
  const std::regex report(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp (\[::\]|0\.0\.0\.0):)" +
                          std::to_string(port) + R"(: accept4: Too many open files; retrying in (\d+ms|1s))");
  std::vector<std::string> pauses;
  for (std::size_t pos = from, end; (end = err.find('\n', pos)) != std::string::npos; pos = end + 1) {
    std::string line = err.substr(pos, end - pos);
    std::smatch match;
    if (!std::regex_match(line, match, report)) {
      ADD_FAILURE() << "unexpected line on standard error: " << line;
      continue;
    }
    pauses.push_back(match[2]);
  }
  return pauses;
}

std::vector<std::unique_ptr<Client>> Connect(int port, int count) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    if (!clients.back()->Connected()) ADD_FAILURE() << "connection " << i << " refused";
  }
  return clients;
}

TEST(DescriptorExhaustion, AcceptErrorsAreRetriedWhileHeldConnectionsAreServed) {
  ProcessOptions options{.max_fds = kMaxFds};
  // One CPU, so one event loop. With several, the sequence would depend on timing, as it should:
  // an accept holds a descriptor while it looks for a connection and gives it back when it finds
  // none, so one loop's failure can be followed by its own real success a moment later, which
  // starts the sequence over, while another loop's success leaves it where it is. Two loops
  // sharing the sequence are tested in loop_accepting_test.cpp.
  options.cpus = 1;
  int port = 0;
  auto started = StartChirpOnFreePort(port, options);
  Process& chirp = *started;

  auto served = Connect(port, kServedFirst);
  for (auto& client : served) {
    client->Send(kPing);
    auto answer = client->Read();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
  }
  // The rest queue up once the descriptors run out; nothing is freed meanwhile, so the
  // failures follow each other without a success between them.
  auto queued = Connect(port, kClients - kServedFirst);
  ASSERT_TRUE(chirp.WaitForStderr("retrying in 1s\n", 10s)) << chirp.Stderr();
  std::vector<std::string> pauses = RetryPauses(chirp.Stderr(), 0, port);
  const std::vector<std::string> doubling = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"};
  ASSERT_GE(pauses.size(), doubling.size());
  EXPECT_EQ(std::vector<std::string>(pauses.begin(), pauses.begin() + doubling.size()), doubling);
  for (std::size_t i = doubling.size(); i < pauses.size(); ++i) EXPECT_EQ(pauses[i], "1s") << "report " << i;

  for (auto& client : served) {
    client->Send(kPing);
    auto answer = client->Read();
    ASSERT_TRUE(answer) << "a held connection is no longer served";
    EXPECT_EQ(answer->status, 200);
  }

  served.clear();
  queued.clear();
  {
    Client after(port);
    after.Send(kPing);
    auto answer = after.Read(10s);
    ASSERT_TRUE(answer) << "not accepting again; stderr: " << chirp.Stderr();
    EXPECT_EQ(answer->status, 200);
  }

  // That success starts the pauses over.
  const std::size_t mark = chirp.Stderr().size();
  auto again = Connect(port, kClients);
  for (int round = 0; round < 1000 && chirp.Stderr().find('\n', mark) == std::string::npos; ++round) {
    std::this_thread::sleep_for(10ms);
  }
  pauses = RetryPauses(chirp.Stderr(), mark, port);
  ASSERT_FALSE(pauses.empty()) << "no accept error once the descriptors ran out again";
  EXPECT_EQ(pauses[0], "5ms");
  EXPECT_FALSE(chirp.Wait(0ms)) << "chirp is gone";
}

}  // namespace
}  // namespace chirp::testing

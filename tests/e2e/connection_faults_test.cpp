// Clients that go away at awkward moments, pipeline far ahead without reading, or shut
// their sending side: chirp stays up, answers the others, delivers what it owes, and keeps
// no descriptor of a connection that is gone.
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/chirp_fixture.h"
#include "support/requests.h"

namespace chirp::testing {
namespace {

const std::string kNotFound = "GET /nothere HTTP/1.1\r\nHost: x\r\n\r\n";

class ConnectionFaultTest : public ChirpTest {
 protected:
  void SetUp() override {
    ChirpTest::SetUp();
    // Each event loop sets up its descriptors with its first connection, and chirp runs a
    // loop per usable CPU and hands connections to them in turn.
    cpu_set_t cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    for (int i = 0; i < CPU_COUNT(&cpus); ++i) ASSERT_TRUE(Exchange(port_, kPing));
    ASSERT_TRUE(WaitForSocketCount(chirp_->Pid(), 1)) << "chirp holds more than its listening socket";
    idle_ = CountDescriptors(chirp_->Pid());
    lines_before_ = AccessLines(*chirp_);
  }

  // Waits until answer bytes are there to read, without reading them; false on timeout.
  // Meanwhile the access log is drained, so that its full pipe never holds chirp up.
  bool WaitUntilReadable(const Client& client) {
    pollfd p{client.Fd(), POLLIN, 0};
    for (int round = 0; round < 500; ++round) {
      if (poll(&p, 1, 10) == 1) return true;
      chirp_->Stdout();
    }
    return false;
  }

  // A ping on a fresh connection, its answer read while the access log is drained: a full
  // pipe would hold chirp up.
  std::optional<HttpAnswer> PingDraining() {
    Client client(port_);
    client.Send(kPing);
    std::optional<HttpAnswer> ping;
    for (int round = 0; round < 500 && !ping; ++round) {
      chirp_->Stdout();
      ping = client.Read(10ms);
    }
    return ping;
  }

  // Once the clients are gone, chirp answers and holds what it held when idle. The access
  // log is drained all along.
  void ExpectServingAndIdle() {
    ASSERT_FALSE(chirp_->Wait(0ms)) << "chirp is gone; stderr: " << chirp_->Stderr();
    auto ping = PingDraining();
    ASSERT_TRUE(ping) << "no answer to the next client";
    EXPECT_EQ(ping->status, 200);
    int sockets = 0;
    for (int round = 0; round < 500 && (sockets = CountDescriptors(chirp_->Pid()).sockets) != 1; ++round) {
      chirp_->Stdout();
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(sockets, 1) << "connections left open";
    EXPECT_EQ(CountDescriptors(chirp_->Pid()).total, idle_.total);
  }

  DescriptorCount idle_;
  int lines_before_ = 0;
};

struct Abort {
  const char* name;
  std::string sent;       // what the client sends before it resets
  bool after_answer;      // resets once the answer is arriving, else once chirp has read all it sent
};

class ResetTest : public ConnectionFaultTest, public ::testing::WithParamInterface<Abort> {};

TEST_P(ResetTest, LeavesNothingBehind) {
  constexpr int kClients = 10;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->Connected());
    clients.back()->Send(GetParam().sent);
  }
  for (auto& client : clients) {
    if (GetParam().after_answer) {
      ASSERT_TRUE(WaitUntilReadable(*client)) << "no answer began";
    } else {
      ASSERT_TRUE(WaitUntilServerRead(port_, *client)) << "chirp did not read the request";
    }
  }
  for (auto& client : clients) client->Reset();
  ExpectServingAndIdle();
}

std::string Repeat(const std::string& text, int count) {
  std::string all;
  for (int i = 0; i < count; ++i) all += text;
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ResetTest,
    ::testing::Values(
        Abort{"MidRequestLine", "GET /pi", false},
        Abort{"MidHead", "GET /ping HTTP/1.1\r\nHost: x\r\nX-A: ", false},
        Abort{"MidBody", "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'a'),
              false},
        Abort{"MidChunk",
              "POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(100, 'a'),
              false},
        // chirp has answered and reads on until the client closes.
        Abort{"AfterARefusal", "GET /ping HTTP/1.1\r\n\r\n" + std::string(1000, 'a'), true},
        Abort{"AfterABodyTooLargeToRead",
              "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 17000000\r\n\r\n" + std::string(1000, 'a'), true},
        Abort{"MidAnswer", Repeat(kPing, 2000), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionFaultTest, PipelinedFloodNotReadIsHeldBackThenDrainedInOrder) {
  // The answers take more than the socket buffers between chirp and the client hold (chirp's
  // sending side takes 4 MB at most by default), so chirp must stop reading for a while.
  constexpr int kRequests = 50000;
  std::string flood;
  std::vector<int> statuses;
  for (int i = 0; i < kRequests; ++i) {
    flood += i % 3 == 0 ? kPing : kNotFound;
    statuses.push_back(i % 3 == 0 ? 200 : 404);
  }
  {
    Client client(port_);
    ASSERT_TRUE(client.Connected());
    // Sends without reading until chirp holds back: it has answers the client's window does not
    // take and input it has not read, and sleeps on its events all the same (twice in a row,
    // its input unread the same). Slow, it would still be at work; reading on regardless, it
    // would take the whole flood. The access log is drained meanwhile, or its full pipe would
    // be what holds chirp up.
    std::size_t sent = 0;
    long unread_before = -1;
    bool held = false;
    for (int round = 0; round < 3000 && !held; ++round) {
      if (sent < flood.size()) sent = SendUntilStalled(client, flood, sent, 0ms);
      chirp_->Stdout();
      const auto queues = ServerSideQueues(port_, client);
      const bool waiting = queues && queues->unsent > 0 && queues->unread > 0 && SleepsOnEvents(chirp_->Pid());
      held = waiting && queues->unread == unread_before;
      unread_before = waiting ? queues->unread : -1;
      if (!held) std::this_thread::sleep_for(10ms);
    }
    // Held back, chirp neither answers everything into memory nor reads everything into it.
    ASSERT_TRUE(held) << "not held back: " << sent << " of " << flood.size() << " bytes sent, "
                      << UnreadByServer(port_, client) << " unread";
    const int answered = AccessLines(*chirp_) - lines_before_;
    EXPECT_LT(answered, kRequests) << "every request answered while no answer was read";
    EXPECT_GT(UnreadByServer(port_, client), 0) << "everything read while no answer was read";

    auto other = PingDraining();
    ASSERT_TRUE(other) << "another client waits on the flood";
    EXPECT_EQ(other->status, 200);

    for (int i = 0; i < kRequests; ++i) {
      if (sent < flood.size()) sent = SendUntilStalled(client, flood, sent, 0ms);
      if (i % 200 == 0) chirp_->Stdout();
      auto answer = client.Read();
      ASSERT_TRUE(answer) << "no answer " << i << " of " << kRequests;
      ASSERT_EQ(answer->status, statuses[i]) << "answer " << i << " out of order";
    }
    client.Send(kPing);
    auto last = client.Read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 200);
  }
  ExpectServingAndIdle();
}

struct HalfClose {
  const char* name;
  std::string sent;           // what the client sends before it shuts its sending side
  std::vector<int> statuses;  // the answers it must still get
};

class HalfCloseTest : public ConnectionFaultTest, public ::testing::WithParamInterface<HalfClose> {};

TEST_P(HalfCloseTest, GetsEveryAnswerThenTheClose) {
  Client client(port_);
  // Sent alongside the reading, so that answers waiting to be read never hold up the sending.
  std::thread sender([&] {
    client.Send(GetParam().sent);
    client.ShutdownWrite();
  });
  const std::vector<int>& statuses = GetParam().statuses;
  const auto start = std::chrono::steady_clock::now();
  std::size_t answered = 0;
  std::string missing;
  for (; answered < statuses.size(); ++answered) {
    if (answered % 200 == 0) chirp_->Stdout();
    auto answer = client.Read();
    if (!answer) {
      missing = "no answer: " + client.WhyNoAnswer();
      break;
    }
    if (answer->status != statuses[answered]) {
      missing = "\"" + answer->status_line + "\" instead of status " + std::to_string(statuses[answered]);
      break;
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  sender.join();
  EXPECT_EQ(answered, statuses.size()) << "after " << answered << " of " << statuses.size() << " answers, in "
                                       << took.count() << " ms: " << missing
                                       << "; access lines: " << AccessLines(*chirp_) - lines_before_
                                       << "; stderr: " << chirp_->Stderr();
  EXPECT_TRUE(client.ClosedByPeer());
  EXPECT_FALSE(client.Read(10ms)) << "an answer too many";
  ExpectServingAndIdle();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HalfCloseTest,
    ::testing::Values(
        HalfClose{"OneRequest", kPing, {200}},
        HalfClose{"Pipelined", kPing + kNotFound + kPing, {200, 404, 200}},
        HalfClose{"WithABody", "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + kPing, {404, 200}},
        HalfClose{"WithAChunkedBody",
                  "POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + kPing,
                  {404, 200}},
        HalfClose{"Refused", "GET /ping HTTP/1.1\r\n\r\n", {400}},
        // The unfinished request at the end gets no answer.
        HalfClose{"EndingMidRequest", kPing + "GET /pi", {200}},
        // Enough answers that chirp can still be writing them when it sees the end of the input.
        HalfClose{"ManyPipelined", Repeat(kPing, 5000), std::vector<int>(5000, 200)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chirp::testing

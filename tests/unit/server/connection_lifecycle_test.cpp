// The rows of lifecycle_rows.h over a local socket pair, against a real connection of each
// back end, in process: what the client sees, and whether the connection is still open.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "server/http1/input_budget.h"
#include "server/uring/uring_loop.h"
#include "support/loop_client.h"
#include "unit/server/lifecycle_rows.h"

namespace chirp::testing {
namespace {

using namespace lifecycle;

// A fresh io_uring loop when `use_uring` and io_uring serves here, else null (epoll).
std::unique_ptr<server::UringLoop> UringLoopOrNull(bool use_uring) {
  if (!use_uring) return nullptr;
  int error = 0;
  return server::UringLoop::Create(CountingService(), error);
}

// A client on one end of a new socket pair whose other end `loop` serves; null on failure.
std::unique_ptr<PairClient> ConnectPair(LoopOnThisThread& loop) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  auto client = std::make_unique<PairClient>(loop, fds[1]);
  loop.Open(fds[0], web::Peer{});
  return client;
}

class ExchangeLifecycleTest : public ::testing::TestWithParam<std::tuple<Row, bool>> {};

TEST_P(ExchangeLifecycleTest, AnswersAndEndsTheConnectionAsTheRowSays) {
  const auto& [row, use_uring] = GetParam();
  std::unique_ptr<server::UringLoop> uring = UringLoopOrNull(use_uring);
  if (use_uring && uring == nullptr) GTEST_SKIP() << "no io_uring here";
  LoopOnThisThread loop(CountingService(), uring.get());
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Small socket buffers, so that answers a client does not read soon fill them.
  const int size = 32 * 1024;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  PairClient client(loop, fds[1]);
  loop.Open(fds[0], web::Peer{});
  served = 0;

  for (const std::string& piece : row.Pieces()) {
    if (!client.Send(piece, row.reads)) break;
    ASSERT_TRUE(client.Pump(row.reads)) << "the server never settles";
  }
  EXPECT_FALSE(client.Stalled()) << "the server stopped reading";
  if (row.ends) client.ShutdownSending();
  ASSERT_TRUE(client.Pump(row.reads)) << "the server never settles";
  if (!row.reads) {
    const int requests = static_cast<int>(row.statuses.size());
    if (requests > 1000) {
      EXPECT_LT(served, requests) << "answered all before the client read any";
    }
    ASSERT_TRUE(client.Pump(true)) << "the server never settles";
  }
  bool says_close = false;
  EXPECT_EQ(Statuses(client.Output(), &says_close), row.statuses);
  EXPECT_EQ(served, ServedOf(row.statuses));

  switch (row.end) {
    case End::kStaysOpen: {
      EXPECT_FALSE(client.SawEnd());
      EXPECT_FALSE(says_close);
      ASSERT_EQ(loop.OpenConnections(), 1u);
      const std::size_t before = client.Output().size();
      ASSERT_TRUE(client.Send(kPing, true));
      client.Pump(true);
      EXPECT_EQ(Statuses(std::string_view(client.Output()).substr(before)), std::vector<int>{200});
      break;
    }
    case End::kCloses:
    case End::kDrainsUntilTheClientEnds:
      EXPECT_TRUE(client.SawEnd());
      // An answer sent before the client ended its side had no reason to say close.
      if (!row.ends) {
        EXPECT_TRUE(says_close);
      }
      EXPECT_EQ(loop.OpenConnections(), 0u) << "lingers";
      break;
    case End::kDrainsThenCloses: {
      EXPECT_TRUE(client.SawEnd()) << "the sending side stays open";
      EXPECT_TRUE(says_close);
      ASSERT_EQ(loop.OpenConnections(), 1u) << "closed with input unread";
      // What follows is read and dropped, unanswered, up to the limit; past it the
      // connection closes.
      const std::size_t before = client.Output().size();
      EXPECT_TRUE(client.Send(Repeat(kPing, 100), true));
      client.Pump(true);
      EXPECT_EQ(client.Output().size(), before);
      EXPECT_EQ(loop.OpenConnections(), 1u);
      client.Send(std::string(kLimit, 'x'), true);
      client.Pump(true);
      EXPECT_EQ(loop.OpenConnections(), 0u) << "drains past the limit";
      break;
    }
    case End::kDrainsTheDeclaredBody:
      EXPECT_TRUE(client.SawEnd()) << "the sending side stays open";
      EXPECT_TRUE(says_close);
      ASSERT_EQ(loop.OpenConnections(), 1u) << "closed with input unread";
      EXPECT_TRUE(client.Send(std::string(row.declared - 1, 'b'), true));
      client.Pump(true);
      EXPECT_EQ(loop.OpenConnections(), 1u) << "closed before the declared body had come";
      client.Send("b", true);
      client.Pump(true);
      loop.RunAWhile();
      EXPECT_EQ(loop.OpenConnections(), 0u) << "drains past the declared body";
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ExchangeLifecycleTest, ::testing::Combine(::testing::ValuesIn(Rows()), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Uring" : "_Epoll");
                         });

// A loop whose input memory runs out while one connection grows its buffer sheds the
// connection holding the most: that one is answered 503 and closed though its client sends
// nothing more, which only the loop can see to, and the others are served.
class LoopShedTest : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { server::ProcessInputBudget().SetBound(0); }
};

TEST_P(LoopShedTest, AConnectionShedWhileAnotherGrowsIsAnswered503AndClosedWithoutSendingMore) {
  std::unique_ptr<server::UringLoop> uring = UringLoopOrNull(GetParam());
  if (GetParam() && uring == nullptr) GTEST_SKIP() << "no io_uring here";
  constexpr std::size_t kKiB = 1024;
  LoopOnThisThread loop(CountingService(), uring.get());
  std::vector<std::unique_ptr<PairClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(ConnectPair(loop));
    ASSERT_NE(clients.back(), nullptr);
  }
  // Room for the connections, each counted with a standard buffer and a request from its
  // start, the largest head's 256 KiB buffer and a 64 KiB one: none for a spare block.
  const std::size_t heads = server::ProcessInputBudget().Total();
  server::ProcessInputBudget().SetBound(heads + 320 * kKiB);
  PairClient& large = *clients[0];
  PairClient& middle = *clients[1];
  PairClient& grower = *clients[2];
  const std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  ASSERT_TRUE(large.Send(head + std::string(150 * kKiB, 'a')));
  ASSERT_TRUE(large.Pump());
  ASSERT_TRUE(middle.Send(head + std::string(40 * kKiB, 'a')));
  ASSERT_TRUE(middle.Pump());
  ASSERT_EQ(server::ProcessInputBudget().Total(), heads + 320 * kKiB);
  // And for half the grower's growth to 32 KiB (its standard buffer and request are counted).
  server::ProcessInputBudget().SetBound(heads + 320 * kKiB + 16 * kKiB);

  // 32 KiB more has no room: the largest head goes, and the grower is served.
  ASSERT_TRUE(grower.Send(head + std::string(20 * kKiB, 'a') + "\r\n\r\n"));
  ASSERT_TRUE(grower.Pump());
  ASSERT_TRUE(large.Pump());
  loop.RunAWhile();
  ASSERT_TRUE(large.Pump());
  EXPECT_EQ(Statuses(grower.Output()), std::vector<int>{200});
  bool says_close = false;
  EXPECT_EQ(Statuses(large.Output(), &says_close), std::vector<int>{503});
  EXPECT_TRUE(says_close);
  EXPECT_TRUE(large.SawEnd()) << "the shed connection's sending side stays open";
  EXPECT_TRUE(middle.Output().empty());

  // The middle head still finishes and is answered.
  ASSERT_TRUE(middle.Send("\r\n\r\n"));
  ASSERT_TRUE(middle.Pump());
  EXPECT_EQ(Statuses(middle.Output()), std::vector<int>{200});
}

// A loop whose memory budget has no room for a new connection sheds the largest holder of
// grown input for it; with none to shed, the new connection is closed at once, unanswered,
// and those open are served on. Once the loop is gone the budget is where it started.
class LoopRefusalTest : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { server::ProcessInputBudget().SetBound(0); }
};

TEST_P(LoopRefusalTest, ANewConnectionSheddingNothingIsRefusedAndOneThatCanIsServed) {
  server::InputBudget& budget = server::ProcessInputBudget();
  const std::size_t start = budget.Total();
  {
    std::unique_ptr<server::UringLoop> uring = UringLoopOrNull(GetParam());
    if (GetParam() && uring == nullptr) GTEST_SKIP() << "no io_uring here";
    LoopOnThisThread loop(CountingService(), uring.get());
    std::unique_ptr<PairClient> idle = ConnectPair(loop);
    ASSERT_NE(idle, nullptr);
    ASSERT_TRUE(idle->Pump());
    budget.SetBound(budget.Total());

    // An idle connection holds nothing to shed.
    std::unique_ptr<PairClient> refused = ConnectPair(loop);
    ASSERT_NE(refused, nullptr);
    ASSERT_TRUE(refused->Pump());
    EXPECT_TRUE(refused->SawEnd()) << "not closed at once";
    EXPECT_TRUE(refused->Output().empty());
    EXPECT_EQ(loop.OpenConnections(), 1u);

    // A large unfinished head can be shed: it is, with its 503, and the newcomer is served.
    budget.SetBound(0);
    ASSERT_TRUE(idle->Send("GET /ping HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(100 * 1024, 'a')));
    ASSERT_TRUE(idle->Pump());
    budget.SetBound(budget.Total());
    std::unique_ptr<PairClient> newcomer = ConnectPair(loop);
    ASSERT_NE(newcomer, nullptr);
    ASSERT_TRUE(newcomer->Pump());
    ASSERT_TRUE(idle->Pump());
    EXPECT_EQ(Statuses(idle->Output()), std::vector<int>{503});
    EXPECT_TRUE(idle->SawEnd());
    ASSERT_TRUE(newcomer->Send(kPing));
    ASSERT_TRUE(newcomer->Pump());
    EXPECT_EQ(Statuses(newcomer->Output()), std::vector<int>{200});
    EXPECT_FALSE(newcomer->SawEnd());
  }
  EXPECT_EQ(budget.Total(), start) << "the loop went without giving back all it counted";
}

// Connections admitted while none of them has sent a byte yet cannot together take, once
// their requests come, more than the bound: each is counted with its next request's room from
// its start. Counted only as objects, ten came in here, and their heads took their buffers
// and slots past the bound.
TEST_P(LoopRefusalTest, ConnectionsAdmittedBeforeTheirFirstBytesStayWithinTheBoundOnceTheirHeadsCome) {
  server::InputBudget& budget = server::ProcessInputBudget();
  std::unique_ptr<server::UringLoop> uring = UringLoopOrNull(GetParam());
  if (GetParam() && uring == nullptr) GTEST_SKIP() << "no io_uring here";
  LoopOnThisThread loop(CountingService(), uring.get());
  budget.SetBound(budget.Total() + 3 * server::RequestPool::kRequestCost);
  std::vector<std::unique_ptr<PairClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(ConnectPair(loop));
    ASSERT_NE(clients.back(), nullptr);
  }
  for (auto& client : clients) ASSERT_TRUE(client->Pump());
  const std::size_t admitted = loop.OpenConnections();
  EXPECT_GE(admitted, 1u);
  EXPECT_LT(admitted, 3u);
  for (auto& client : clients) {
    if (client->SawEnd()) continue;
    ASSERT_TRUE(client->Send("GET /ping HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(1000, 'a')));
    ASSERT_TRUE(client->Pump());
  }
  EXPECT_LE(budget.Total(), budget.Bound()) << "the heads of connections admitted earlier took more than the bound";
  EXPECT_EQ(loop.OpenConnections(), admitted) << "an admitted connection was shed or closed for its head";
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, LoopRefusalTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Uring" : "Epoll"); });

// An answer after which the connection ends goes out in the turn that read its request, and the
// end right after it, before the client could end the connection itself: the side that ends
// first keeps the connection's TIME_WAIT, and a client that connects for each request and is
// left with them runs through its ports.
class LoopCloseTest : public ::testing::TestWithParam<bool> {};

TEST_P(LoopCloseTest, AnAnswerThatEndsTheConnectionComesWithTheEndInTheTurnThatReadItsRequest) {
  std::unique_ptr<server::UringLoop> uring = UringLoopOrNull(GetParam());
  if (GetParam() && uring == nullptr) GTEST_SKIP() << "no io_uring here";
  LoopOnThisThread loop(CountingService(), uring.get());
  std::unique_ptr<PairClient> connected = ConnectPair(loop);
  ASSERT_NE(connected, nullptr);
  PairClient& client = *connected;
  ASSERT_TRUE(client.Send("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false));
  // The first turn with anything to handle is the one that reads the request.
  int turn = 0;
  while (loop.Turn() == 0 && ++turn < 100) usleep(1000);
  ASSERT_LT(turn, 100) << "the request was never read";
  client.Collect();
  EXPECT_EQ(Statuses(client.Output()), std::vector<int>{200}) << "the answer waited for a later turn";
  EXPECT_TRUE(client.SawEnd()) << "the end waited for a later turn";
}

// A client that pipelines and never reads makes the connection hold one part of answers at
// most: its requests wait in the socket once that much is unsent, and they are answered, in
// order, all of them, once it reads. The answers are many times their requests' size, as
// most are, so that what one buffer of requests brings is well past the bound.
class LoopHeldOutputTest : public ::testing::TestWithParam<bool> {};

void LargePong(web::RequestContext& context) {
  ++served;
  context.Recorder().WriteBody(std::string(500, 'p'));
}

const web::HttpService& LargeAnswers() {
  static const web::HttpService& service = ServiceAnswering("/ping", CHIRP_STAGE(LargePong));
  return service;
}

// An io_uring loop serving LargeAnswers() when `use_uring`, else none (epoll, or no io_uring
// here).
std::unique_ptr<server::UringLoop> LargeAnswersUring(bool use_uring) {
  int error = 0;
  return use_uring ? server::UringLoop::Create(LargeAnswers(), error) : nullptr;
}

// The non-reader on `reader_not` was closed for room: it drains until its client ends, and
// then the loop keeps only the one other connection and no answers held.
void ExpectClosedNonReaderGone(LoopOnThisThread& loop, PairClient& reader_not) {
  ASSERT_TRUE(reader_not.Pump(true));
  EXPECT_TRUE(reader_not.SawEnd()) << "the non-reader was not closed";
  reader_not.ShutdownSending();
  ASSERT_TRUE(reader_not.Pump(true));
  loop.RunAWhile();
  EXPECT_EQ(loop.OpenConnections(), 1u);
  EXPECT_EQ(loop.HeldOutput(), 0u);
}

// Sends pipelined pings over `fd` until the server takes no more: the bytes sent, and the
// most the loop held unsent on the way.
std::pair<std::size_t, std::size_t> SendUntilTheServerStopsReading(LoopOnThisThread& loop, int fd) {
  std::size_t sent = 0;
  std::size_t most_held = 0;
  const std::string batch = Repeat(kPing, 64);
  for (int idle = 0; idle < 3;) {
    const std::size_t taken = SendWhatItTakes(fd, batch);
    sent += taken;
    const std::size_t ran = loop.RunReady();
    most_held = std::max(most_held, loop.HeldOutput());
    idle = taken == 0 && ran == 0 ? idle + 1 : 0;
  }
  return {sent, most_held};
}

TEST_P(LoopHeldOutputTest, AClientThatDoesNotReadHoldsAtMostOnePartOfAnswers) {
  std::unique_ptr<server::UringLoop> uring = LargeAnswersUring(GetParam());
  if (GetParam() && uring == nullptr) GTEST_SKIP() << "no io_uring here";
  LoopOnThisThread loop(LargeAnswers(), uring.get());
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  PairClient client(loop, fds[1]);
  loop.Open(fds[0], web::Peer{});
  served = 0;

  const auto [sent, most_held] = SendUntilTheServerStopsReading(loop, fds[1]);
  ASSERT_EQ(loop.OpenConnections(), 1u);
  ASSERT_GT(loop.HeldOutput(), 0u) << "the answers were not held back";
  // A part stops once its answers reach the bound; the last answer and the buffer's growth
  // by doubling may take it to twice that.
  EXPECT_LE(most_held, 2 * server::kHeldOutputBound);
  const int requests = static_cast<int>(sent / kPing.size());
  EXPECT_LT(served, requests) << "answered everything the client sent before it read";

  // Whatever is cut off mid-request is finished, and then every request is answered.
  const std::size_t cut = sent % kPing.size();
  if (cut != 0) {
    ASSERT_TRUE(client.Send(std::string_view(kPing).substr(cut), true));
  }
  ASSERT_TRUE(client.Pump(true)) << "the server never settles";
  const int answered = requests + (cut != 0 ? 1 : 0);
  EXPECT_EQ(Statuses(client.Output()), std::vector<int>(answered, 200));
  EXPECT_EQ(loop.HeldOutput(), 0u) << "the answers' memory is still counted once they are out";
}

// A connection whose client reads nothing makes way for a new one, which is served: with no
// grown input to shed (on epoll, which reads nothing while answers wait), as the one holding
// the most answers unsent, closed at once; on io_uring, whose receive brings what comes while
// a send waits, as the holder of the largest grown input, shed with its 503.
TEST_P(LoopHeldOutputTest, ANonReaderMakesWayForANewConnection) {
  server::InputBudget& budget = server::ProcessInputBudget();
  const std::size_t start = budget.Total();
  {
    std::unique_ptr<server::UringLoop> uring = LargeAnswersUring(GetParam());
    if (GetParam() && uring == nullptr) GTEST_SKIP() << "no io_uring here";
    LoopOnThisThread loop(LargeAnswers(), uring.get());
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    PairClient reader_not(loop, fds[1]);
    loop.Open(fds[0], web::Peer{});
    SendUntilTheServerStopsReading(loop, fds[1]);
    ASSERT_GE(loop.HeldOutput(), server::kHeldOutputBound);
    budget.SetBound(budget.Total());

    std::unique_ptr<PairClient> newcomer = ConnectPair(loop);
    ASSERT_NE(newcomer, nullptr);
    ASSERT_TRUE(newcomer->Pump());
    ASSERT_TRUE(newcomer->Send(kPing));
    ASSERT_TRUE(newcomer->Pump());
    EXPECT_EQ(Statuses(newcomer->Output()), std::vector<int>{200});
    ExpectClosedNonReaderGone(loop, reader_not);
    budget.SetBound(0);
  }
  EXPECT_EQ(budget.Total(), start) << "the loop went without giving back all it counted";
}

// Held answers are counted whether or not there is room, so non-readers can take the total
// past the bound with no new connection coming to make way for: the loop closes the one
// holding the most at the end of the turn that held them, and serves the others. On epoll
// the non-reader was left open, holding its answers past the bound for good.
TEST_P(LoopHeldOutputTest, ANonReaderPastTheBoundIsClosedThoughNoConnectionComes) {
  server::InputBudget& budget = server::ProcessInputBudget();
  const std::size_t start = budget.Total();
  {
    std::unique_ptr<server::UringLoop> uring = LargeAnswersUring(GetParam());
    if (GetParam() && uring == nullptr) GTEST_SKIP() << "no io_uring here";
    LoopOnThisThread loop(LargeAnswers(), uring.get());
    std::unique_ptr<PairClient> reader = ConnectPair(loop);
    ASSERT_NE(reader, nullptr);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    PairClient reader_not(loop, fds[1]);
    loop.Open(fds[0], web::Peer{});
    ASSERT_TRUE(reader->Pump());
    // Room for the connections and what they are counted with, none for answers held.
    budget.SetBound(budget.Total());
    SendUntilTheServerStopsReading(loop, fds[1]);
    ExpectClosedNonReaderGone(loop, reader_not);
    ASSERT_TRUE(reader->Send(kPing));
    ASSERT_TRUE(reader->Pump());
    EXPECT_EQ(Statuses(reader->Output()), std::vector<int>{200});
    budget.SetBound(0);
  }
  EXPECT_EQ(budget.Total(), start) << "the loop went without giving back all it counted";
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, LoopHeldOutputTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Uring" : "Epoll"); });

// Every answer finds its access line written before it, whichever hand-over takes it to the
// kernel: the turn's submission or send pass, the send of its own that an answer ending the
// connection has, or a later hand-over of a batch answered a part at a time. Standard output
// is the server's end of the connection itself here, so the client reads the lines and the
// answers in the order the kernel was given them.
struct LineCase {
  const char* name;
  std::string requests;
  std::size_t answers;
};

void PrintTo(const LineCase& line_case, std::ostream* out) { *out << line_case.name; }

class LoopLineTest : public ::testing::TestWithParam<std::tuple<LineCase, bool>> {};

TEST_P(LoopLineTest, EveryAnswerComesAfterItsLine) {
  const auto& [line_case, use_uring] = GetParam();
  std::unique_ptr<server::UringLoop> uring;
  if (use_uring) {
    int error = 0;
    uring = server::UringLoop::Create(LineWritingService(), error);
    if (uring == nullptr) GTEST_SKIP() << "no io_uring here";
  }
  LoopOnThisThread loop(LineWritingService(), uring.get());
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  PairClient client(loop, fds[1]);
  loop.Open(fds[0], web::Peer{});

  // No check runs while standard output is the connection: the test's own messages would go
  // to the client. A line written after the server's end fails rather than raise SIGPIPE.
  std::fflush(nullptr);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fds[0], STDOUT_FILENO), STDOUT_FILENO);
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  const bool sent = client.Send(line_case.requests);
  const bool settled = client.Pump();
  sigaction(SIGPIPE, &before, nullptr);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(settled) << "the server never settles";

  std::string_view out = client.Output();
  std::size_t lines = 0;
  std::size_t answers = 0;
  while (!out.empty()) {
    if (out.starts_with("line\n")) {
      ++lines;
      out.remove_prefix(5);
      continue;
    }
    ASSERT_TRUE(out.starts_with("HTTP/1.")) << "neither a line nor an answer: " << out.substr(0, 80);
    ++answers;
    ASSERT_GE(lines, answers) << "answer " << answers << " came before its line";
    const std::size_t head = out.find("\r\n\r\n");
    ASSERT_NE(head, std::string_view::npos);
    // Each answer is "pong", or a 404's body of its own length.
    const std::size_t at = out.find("Content-Length: ");
    ASSERT_LT(at, head);
    out.remove_prefix(head + 4 + std::stoul(std::string(out.substr(at + 16, out.find("\r\n", at) - at - 16))));
  }
  EXPECT_EQ(answers, line_case.answers);
  EXPECT_EQ(lines, line_case.answers);
}

INSTANTIATE_TEST_SUITE_P(
    BothBackEnds, LoopLineTest,
    ::testing::Combine(::testing::Values(LineCase{"OneRequest", kPing, 1},
                                         LineCase{"PipelinedBeyondOneBuffer", Repeat(kPing, 700), 700},
                                         LineCase{"ConnectionClose", kPingClose, 1},
                                         LineCase{"PipelinedThenConnectionClose", Repeat(kPing, 2) + kPingClose, 3},
                                         LineCase{"Http10", "GET /ping HTTP/1.0\r\n\r\n", 1}),
                       ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_Uring" : "_Epoll");
    });

INSTANTIATE_TEST_SUITE_P(BothBackEnds, LoopCloseTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Uring" : "Epoll"); });

INSTANTIATE_TEST_SUITE_P(BothBackEnds, LoopShedTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Uring" : "Epoll"); });

}  // namespace
}  // namespace chirp::testing

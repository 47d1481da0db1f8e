// io_uring loops that share one listening socket share its connections: the kernel gives each
// connection to the accept that has waited longest, so a loop whose accept stayed first (a
// multishot accept left armed) took every connection while the others idled.
#include "server/uring/uring_acceptor.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "server/accept_backoff.h"
#include "server/serving_end.h"
#include "server/uring/uring_loop.h"
#include "unit/server/lifecycle_rows.h"

namespace chirp::testing {
namespace {

// A listening socket on a free loopback port, blocking as the io_uring back end listens, and
// its address; -1 on failure.
int Listen(sockaddr_in& address) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 || listen(listener, 64) != 0) {
    if (listener >= 0) close(listener);
    return -1;
  }
  return listener;
}

TEST(UringAcceptorTest, LoopsSharingAListenerEachTakeConnectionsArrivingOneByOne) {
  constexpr int kLoops = 2;
  constexpr int kClients = 12;
  std::vector<std::unique_ptr<server::UringLoop>> loops;
  for (int i = 0; i < kLoops; ++i) {
    int error = 0;
    loops.push_back(server::UringLoop::Create(lifecycle::CountingService(), error));
    if (loops.back() == nullptr) GTEST_SKIP() << "no io_uring here";
  }
  sockaddr_in address{};
  const int listener = Listen(address);
  ASSERT_GE(listener, 0);

  server::AcceptBackoff backoff(listener);
  server::ServingEnd end;
  for (auto& loop : loops) ASSERT_EQ(loop->AcceptFrom(listener, backoff, end), nullptr);
  auto turns = [&] {
    for (int round = 0; round < 3; ++round) {
      for (auto& loop : loops) loop->Poll();
    }
  };
  turns();  // every accept armed

  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    clients.push_back(client);
    turns();
  }
  std::size_t total = 0;
  for (int i = 0; i < kLoops; ++i) {
    total += loops[i]->OpenConnections();
    EXPECT_GE(loops[i]->OpenConnections(), kClients / 4) << "loop " << i << " took too few of the connections";
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kClients));
  for (int client : clients) close(client);
  loops.clear();
  close(listener);
}

// One accept re-armed each turn took one connection a turn, and under a flood of clients the
// listen queue filled. Accepts that find more queued bring more, so a burst takes a few turns.
TEST(UringAcceptorTest, ALoopTakesAQueuedBurstInAFewTurns) {
  constexpr int kClients = 40;
  int error = 0;
  std::unique_ptr<server::UringLoop> loop = server::UringLoop::Create(lifecycle::CountingService(), error);
  if (loop == nullptr) GTEST_SKIP() << "no io_uring here";
  sockaddr_in address{};
  const int listener = Listen(address);
  ASSERT_GE(listener, 0);
  server::AcceptBackoff backoff(listener);
  server::ServingEnd end;
  ASSERT_EQ(loop->AcceptFrom(listener, backoff, end), nullptr);
  loop->Poll();

  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    clients.push_back(client);
  }
  for (int turn = 0; turn < 10; ++turn) loop->Poll();
  EXPECT_EQ(loop->OpenConnections(), static_cast<std::size_t>(kClients));
  for (int client : clients) close(client);
  loop.reset();
  close(listener);
}

}  // namespace
}  // namespace chirp::testing

// io_uring loops that share one listening socket share its connections: the kernel wakes the
// first accept waiting on the socket, so a loop whose multishot accept stayed armed took
// every connection while the others idled.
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

TEST(UringAcceptorTest, LoopsSharingAListenerEachTakeConnectionsArrivingOneByOne) {
  constexpr int kLoops = 2;
  constexpr int kClients = 12;
  std::vector<std::unique_ptr<server::UringLoop>> loops;
  for (int i = 0; i < kLoops; ++i) {
    int error = 0;
    loops.push_back(server::UringLoop::Create(lifecycle::CountingService(), error));
    if (loops.back() == nullptr) GTEST_SKIP() << "no io_uring here";
    loops.back()->ShareListener();
  }
  // Blocking, as the io_uring back end listens.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(listen(listener, 64), 0);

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

}  // namespace
}  // namespace chirp::testing

// More data at once on a loop's connections than its receive buffer ring holds: the kernel
// ends the multishot receives it cannot serve with -ENOBUFS, and each connection's receive
// is armed again in the loop's pass over streams. Every connection still gets all its answers,
// in order, and stays open. The same load runs on epoll, which has no ring, as a check that
// it is served there too.
#include "server/uring/buffer_ring.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/uring/uring_loop.h"
#include "support/loop_client.h"
#include "unit/server/lifecycle_rows.h"
#include "web/request_context.h"

namespace chirp::testing {
namespace {

using lifecycle::Statuses;

constexpr int kConnections = 64;
// Each connection's requests: four times what the whole ring holds, spread over the
// connections, so that the ring runs dry however the kernel shares it out.
constexpr std::size_t kBytesPerConnection = 64 * 1024;
static_assert(kConnections * kBytesPerConnection >= 4 * server::BufferRing::kCount * server::BufferRing::kSize);

void Echo(web::RequestContext& context) { context.Recorder().WriteBody(context.Req().raw_query); }

const web::HttpService& EchoService() {
  static const web::HttpService& service = lifecycle::ServiceAnswering("/echo", CHIRP_STAGE(Echo));
  return service;
}

std::string Tag(int connection, int request) { return std::to_string(connection) + "-" + std::to_string(request); }

class BufferRingTest : public ::testing::TestWithParam<bool> {};

TEST_P(BufferRingTest, ConnectionsThatRunTheRingDryAreAllAnsweredInOrderAndStayOpen) {
  std::unique_ptr<server::UringLoop> uring;
  if (GetParam()) {
    int error = 0;
    uring = server::UringLoop::Create(EchoService(), error);
    if (uring == nullptr) GTEST_SKIP() << "no io_uring here";
  }
  LoopOnThisThread loop(EchoService(), uring.get());
  std::vector<std::unique_ptr<PairClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    clients.push_back(std::make_unique<PairClient>(loop, fds[1]));
    loop.Open(fds[0], web::Peer{});
  }
  loop.RunReady();  // every receive armed

  // Every connection's requests are in its socket before the loop runs again.
  std::vector<int> requests(kConnections, 0);
  for (int i = 0; i < kConnections; ++i) {
    std::string pipelined;
    while (pipelined.size() < kBytesPerConnection) {
      pipelined += "GET /echo?" + Tag(i, requests[i]++) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    ASSERT_TRUE(clients[i]->Send(pipelined, false));
  }

  auto answered = [&](int i) {
    std::vector<std::string_view> bodies;
    Statuses(clients[i]->Output(), nullptr, &bodies);
    return bodies;
  };
  for (int round = 0; round < 1000; ++round) {
    bool all = true;
    for (int i = 0; i < kConnections; ++i) {
      ASSERT_TRUE(clients[i]->Pump()) << "the server never settles";
      all = all && answered(i).size() >= static_cast<std::size_t>(requests[i]);
    }
    if (all) break;
  }
  if (uring != nullptr) {
    EXPECT_GT(uring->DryReceives(), 0u) << "the ring never ran dry: the test misses its path";
  }
  for (int i = 0; i < kConnections; ++i) {
    const std::vector<std::string_view> bodies = answered(i);
    ASSERT_EQ(bodies.size(), static_cast<std::size_t>(requests[i])) << "connection " << i;
    for (int r = 0; r < requests[i]; ++r) ASSERT_EQ(bodies[r], Tag(i, r)) << "connection " << i;
    EXPECT_FALSE(clients[i]->SawEnd()) << "connection " << i;
  }
  EXPECT_EQ(loop.OpenConnections(), static_cast<std::size_t>(kConnections));
}

INSTANTIATE_TEST_SUITE_P(BackEnds, BufferRingTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Uring" : "Epoll"; });

}  // namespace
}  // namespace chirp::testing

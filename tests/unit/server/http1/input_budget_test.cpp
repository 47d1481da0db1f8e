// The memory budget for request input: the bound chosen from the memory the process may
// use, which connection a loop sheds when a buffer would grow past it, and what the shed
// exchange tells its driver.
#include "server/http1/input_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/http1/exchange.h"
#include "server/http1/recycler.h"
#include "unit/server/lifecycle_rows.h"

namespace chirp::testing {
namespace {

using namespace lifecycle;
using server::InputBuffer;
using server::InputBudget;
using Action = server::Next::Action;

constexpr std::size_t kKiB = 1024;
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

TEST(InputBoundFor, IsHalfTheLowerOfTheCgroupLimitAndPhysicalMemory) {
  EXPECT_EQ(server::InputBoundFor(2 * kGiB, 16 * kGiB), kGiB);
  EXPECT_EQ(server::InputBoundFor(256ull << 20, 16 * kGiB), 128u << 20);
  // A cgroup limit above the machine's memory bounds nothing: the memory does.
  EXPECT_EQ(server::InputBoundFor(64 * kGiB, 16 * kGiB), 8 * kGiB);
  EXPECT_EQ(server::InputBoundFor(std::nullopt, 16 * kGiB), 8 * kGiB);
}

TEST(InputBudget, TakesOnlyWithinTheBound) {
  InputBudget budget(100);
  EXPECT_TRUE(budget.TryTake(60));
  EXPECT_FALSE(budget.TryTake(41));
  EXPECT_TRUE(budget.TryTake(40));
  EXPECT_FALSE(budget.TryTake(1));
  budget.Give(50);
  EXPECT_EQ(budget.Total(), 50u);
  EXPECT_FALSE(budget.TryTake(SIZE_MAX)) << "a wrapped sum passed the bound";
  InputBudget unbounded;
  EXPECT_TRUE(unbounded.TryTake(SIZE_MAX / 2));
}

// A request head that has not ended, of `size` bytes.
std::string UnfinishedHead(std::size_t size) {
  std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  head.append(size - head.size(), 'a');
  return head;
}

// A GET /ping whose head is `size` bytes.
std::string HeadOfSize(std::size_t size) {
  std::string head = UnfinishedHead(size - 4);
  return head + "\r\n\r\n";
}

enum class Receives { kIntoRoom, kRingBuffers };

// One connection's exchange on a shared loop recycler, fed as a back end would feed it.
struct Connection {
  Connection(server::Recycler& recycler, Receives receives) : exchange(recycler, web::Peer{}), receives(receives) {}

  // Receives `bytes` and follows the steps until the exchange waits for input.
  void Receive(std::string_view bytes) {
    while (!bytes.empty() && next.action == Action::kRead) {
      std::size_t n;
      if (receives == Receives::kRingBuffers) {
        n = std::min<std::size_t>(4096, bytes.size());
        next = exchange.OnReceived(bytes.substr(0, n), false);
      } else {
        const std::span<char> room = exchange.ReadRoom();
        n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        next = exchange.OnReceived(n, false);
      }
      bytes.remove_prefix(n);
      Follow();
    }
  }
  // Sends what the exchange asks to; notes a shut and a close.
  void Follow() {
    while (next.action == Action::kSend || next.action == Action::kDrain) {
      if (next.action == Action::kDrain) {
        shut = true;
        next = {Action::kRead};
        break;
      }
      answers.append(next.bytes);
      next = exchange.OnSent(next.bytes.size());
    }
  }

  server::Exchange exchange;
  Receives receives;
  server::Next next{Action::kRead};
  std::string answers;
  bool shut = false;
};

class InputBudgetShedTest : public ::testing::TestWithParam<Receives> {};

TEST_P(InputBudgetShedTest, ShedsTheLargestUnfinishedHeadOfTheLoopAndServesTheOthers) {
  // Room for a 256 KiB buffer and a 64 KiB one; standard buffers are not counted.
  InputBudget budget(320 * kKiB);
  server::Recycler recycler(CountingService(), budget);
  Connection large(recycler, GetParam()), middle(recycler, GetParam()), ping(recycler, GetParam()),
      grower(recycler, GetParam());
  large.Receive(UnfinishedHead(150 * kKiB));
  middle.Receive(UnfinishedHead(40 * kKiB));
  EXPECT_EQ(budget.Total(), 320 * kKiB);
  ping.Receive(kPing);
  EXPECT_EQ(Statuses(ping.answers), std::vector<int>{200}) << "a standard buffer was refused";

  // A 20 KiB head needs 32 KiB: the largest head held goes, the grower is served.
  grower.Receive(HeadOfSize(20 * kKiB));
  EXPECT_EQ(Statuses(grower.answers), std::vector<int>{200});
  EXPECT_TRUE(large.exchange.ShedWaiting());
  EXPECT_FALSE(middle.exchange.ShedWaiting());
  EXPECT_TRUE(recycler.TakeShedWaiting());
  EXPECT_FALSE(recycler.TakeShedWaiting());

  // The shed connection's driver is told: a 503 that closes, then the drain.
  large.next = large.exchange.OnShed();
  large.Follow();
  bool says_close = false;
  EXPECT_EQ(Statuses(large.answers, &says_close), std::vector<int>{503});
  EXPECT_TRUE(says_close);
  EXPECT_TRUE(large.shut);
  EXPECT_FALSE(large.exchange.ShedWaiting());
  // Its input is dropped, not parsed or kept.
  large.Receive(std::string(100 * kKiB, 'a') + "\r\n\r\n" + kPing);
  EXPECT_EQ(Statuses(large.answers), std::vector<int>{503});

  // The middle head still finishes and is answered, and the budget comes back whole.
  middle.Receive("\r\n\r\n");
  EXPECT_EQ(Statuses(middle.answers), std::vector<int>{200});
  EXPECT_EQ(budget.Total(), 0u);
}

TEST_P(InputBudgetShedTest, ShedsTheGrowerWhenItWouldHoldTheMost) {
  InputBudget budget(100 * kKiB);
  server::Recycler recycler(CountingService(), budget);
  Connection other(recycler, GetParam()), grower(recycler, GetParam());
  other.Receive(UnfinishedHead(20 * kKiB));  // 32 KiB
  // 64 KiB fits beside it; 128 KiB does not, and the grower would then hold the most.
  grower.Receive(UnfinishedHead(200 * kKiB));
  bool says_close = false;
  EXPECT_EQ(Statuses(grower.answers, &says_close), std::vector<int>{503});
  EXPECT_TRUE(says_close);
  EXPECT_TRUE(grower.shut);
  EXPECT_FALSE(other.exchange.ShedWaiting());
  EXPECT_EQ(budget.Total(), 32 * kKiB);
  other.Receive("\r\n\r\n");
  EXPECT_EQ(Statuses(other.answers), std::vector<int>{200});
}

TEST_P(InputBudgetShedTest, AHeadUnderTheLimitIsServedWhenTheBudgetAllows) {
  InputBudget budget(2 * 1024 * kKiB);
  server::Recycler recycler(CountingService(), budget);
  Connection client(recycler, GetParam());
  client.Receive(HeadOfSize(1000000));
  EXPECT_EQ(Statuses(client.answers), std::vector<int>{200});
  EXPECT_EQ(budget.Total(), 0u) << "the grown buffer was kept";
}

TEST_P(InputBudgetShedTest, BlocksLetGoWhileOthersGrowAreKeptCountedGoFirstAndGoBackWhenNoneGrow) {
  InputBudget budget(640 * kKiB);
  server::Recycler recycler(CountingService(), budget);
  Connection held(recycler, GetParam()), first(recycler, GetParam()), grower(recycler, GetParam());
  held.Receive(UnfinishedHead(20 * kKiB));  // 32 KiB, held while the others grow
  first.Receive(HeadOfSize(200 * kKiB));
  EXPECT_EQ(Statuses(first.answers), std::vector<int>{200});
  // The 32, 64, 128 and 256 KiB blocks its buffer went through are kept, and counted.
  EXPECT_EQ(recycler.SpareBytes(), 480 * kKiB);
  EXPECT_EQ(budget.Total(), 32 * kKiB + 480 * kKiB);

  // Up to 256 KiB the grower takes the spares; 512 KiB needs new memory, which the bound has
  // only without the spares: they go, and no connection does.
  grower.Receive(UnfinishedHead(300 * kKiB));
  EXPECT_TRUE(grower.answers.empty());
  EXPECT_FALSE(held.exchange.ShedWaiting());
  EXPECT_EQ(recycler.SpareBytes(), 0u);
  EXPECT_EQ(budget.Total(), 32 * kKiB + 512 * kKiB);

  grower.Receive("\r\n\r\n");
  held.Receive("\r\n\r\n");
  EXPECT_EQ(Statuses(grower.answers), std::vector<int>{200});
  EXPECT_EQ(Statuses(held.answers), std::vector<int>{200});
  // No connection of the loop holds a grown buffer: everything went back.
  EXPECT_EQ(recycler.SpareBytes(), 0u);
  EXPECT_EQ(budget.Total(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Receives, InputBudgetShedTest, ::testing::Values(Receives::kIntoRoom, Receives::kRingBuffers),
                         [](const auto& info) { return info.param == Receives::kIntoRoom ? "IntoRoom" : "RingBuffers"; });

}  // namespace
}  // namespace chirp::testing

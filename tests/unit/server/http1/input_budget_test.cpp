// The memory budget for request input: the bound chosen from the memory the process may
// use, which connection a loop sheds when a buffer would grow past it, and what the shed
// exchange tells its driver.
#include "server/http1/input_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/http1/exchange.h"
#include "server/http1/input_memory.h"
#include "server/http1/request_pool.h"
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

TEST(InputBoundFor, IsHalfWhatAnAddressSpaceLimitLeavesWhenThatIsLowest) {
  struct Case {
    std::optional<std::uint64_t> cgroup;
    std::optional<std::uint64_t> address_space;
    std::size_t bound;
  };
  for (const Case& c : {
           Case{std::nullopt, 300ull << 20, 150u << 20},  // ulimit -v alone
           Case{128ull << 20, 300ull << 20, 64u << 20},   // the cgroup is lower
           Case{2 * kGiB, 256ull << 20, 128u << 20},      // the address space is lower
           Case{std::nullopt, 0, 1},                      // nothing left still bounds
       }) {
    EXPECT_EQ(server::InputBoundFor(c.cgroup, 16 * kGiB, c.address_space), c.bound)
        << "cgroup " << c.cgroup.value_or(0) << ", address space " << c.address_space.value_or(0);
  }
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

// What one event loop's exchanges draw on: its request pool and its input memory.
struct Loop {
  Loop(const web::HttpService& service, InputBudget& budget) : pool(service), memory(budget) {}

  server::RequestPool pool;
  server::InputMemory memory;
};

// One connection's exchange on a shared loop, fed as a back end would feed it.
struct Connection {
  Connection(Loop& loop, Receives receives) : exchange(loop.pool, loop.memory, web::Peer{}), receives(receives) {}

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
  Loop loop(CountingService(), budget);
  Connection large(loop, GetParam()), middle(loop, GetParam()), ping(loop, GetParam()),
      grower(loop, GetParam());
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
  // It is queued for the loop to tell its driver, once.
  std::vector<server::Exchange*> shed;
  loop.memory.TakeShed(shed);
  EXPECT_EQ(shed, std::vector<server::Exchange*>{&large.exchange});
  EXPECT_FALSE(loop.memory.HasShed());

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

// The loop tells a shed exchange's driver after the events at hand; one whose connection
// goes first (its client reset it in the same batch) must not be left queued for it.
TEST_P(InputBudgetShedTest, AShedExchangeThatGoesBeforeItsDriverIsToldLeavesTheQueue) {
  InputBudget budget(320 * kKiB);
  Loop loop(CountingService(), budget);
  auto large = std::make_unique<Connection>(loop, GetParam());
  Connection middle(loop, GetParam()), grower(loop, GetParam());
  large->Receive(UnfinishedHead(150 * kKiB));
  middle.Receive(UnfinishedHead(40 * kKiB));
  grower.Receive(HeadOfSize(20 * kKiB));
  ASSERT_TRUE(loop.memory.HasShed());
  large.reset();
  EXPECT_FALSE(loop.memory.HasShed());
}

TEST_P(InputBudgetShedTest, ShedsTheGrowerWhenItWouldHoldTheMost) {
  InputBudget budget(100 * kKiB);
  Loop loop(CountingService(), budget);
  Connection other(loop, GetParam()), grower(loop, GetParam());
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
  Loop loop(CountingService(), budget);
  Connection client(loop, GetParam());
  client.Receive(HeadOfSize(1000000));
  EXPECT_EQ(Statuses(client.answers), std::vector<int>{200});
  EXPECT_EQ(budget.Total(), 0u) << "the grown buffer was kept";
}

TEST_P(InputBudgetShedTest, BlocksLetGoWhileOthersGrowAreKeptCountedGoFirstAndGoBackWhenNoneGrow) {
  InputBudget budget(640 * kKiB);
  Loop loop(CountingService(), budget);
  Connection held(loop, GetParam()), first(loop, GetParam()), grower(loop, GetParam());
  held.Receive(UnfinishedHead(20 * kKiB));  // 32 KiB, held while the others grow
  first.Receive(HeadOfSize(200 * kKiB));
  EXPECT_EQ(Statuses(first.answers), std::vector<int>{200});
  // The 32, 64, 128 and 256 KiB blocks its buffer went through are kept, and counted.
  EXPECT_EQ(loop.memory.SpareBytes(), 480 * kKiB);
  EXPECT_EQ(budget.Total(), 32 * kKiB + 480 * kKiB);

  // Up to 256 KiB the grower takes the spares; 512 KiB needs new memory, which the bound has
  // only without the spares: they go, and no connection does.
  grower.Receive(UnfinishedHead(300 * kKiB));
  EXPECT_TRUE(grower.answers.empty());
  EXPECT_FALSE(held.exchange.ShedWaiting());
  EXPECT_EQ(loop.memory.SpareBytes(), 0u);
  EXPECT_EQ(budget.Total(), 32 * kKiB + 512 * kKiB);

  grower.Receive("\r\n\r\n");
  held.Receive("\r\n\r\n");
  EXPECT_EQ(Statuses(grower.answers), std::vector<int>{200});
  EXPECT_EQ(Statuses(held.answers), std::vector<int>{200});
  // No connection of the loop holds a grown buffer: everything went back.
  EXPECT_EQ(loop.memory.SpareBytes(), 0u);
  EXPECT_EQ(budget.Total(), 0u);
}

TEST_P(InputBudgetShedTest, ABufferGrownFromSparesCanBeShed) {
  InputBudget budget(640 * kKiB);
  Loop loop(CountingService(), budget);
  Connection held(loop, GetParam()), first(loop, GetParam()), grower(loop, GetParam()),
      newcomer(loop, GetParam());
  held.Receive(UnfinishedHead(20 * kKiB));
  first.Receive(HeadOfSize(200 * kKiB));
  ASSERT_EQ(loop.memory.SpareBytes(), 480 * kKiB);
  grower.Receive(UnfinishedHead(300 * kKiB));  // through the spares to 512 KiB
  ASSERT_EQ(budget.Total(), 32 * kKiB + 512 * kKiB);

  // 128 KiB more has no room: the grower holds the most, and it goes, not the newcomer.
  newcomer.Receive(UnfinishedHead(100 * kKiB));
  EXPECT_TRUE(newcomer.answers.empty()) << "the newcomer was shed while the grower held more";
  EXPECT_TRUE(grower.exchange.ShedWaiting());
  newcomer.Receive("\r\n\r\n");
  EXPECT_EQ(Statuses(newcomer.answers), std::vector<int>{200});
}

// Loops share the budget but each keeps its own spares: a loop that needs room takes it from
// the spares of any loop before it sheds a connection.
TEST_P(InputBudgetShedTest, AnotherLoopsSparesGoBeforeAnyConnectionIsShed) {
  InputBudget budget(640 * kKiB);
  Loop other_loop(CountingService(), budget), loop(CountingService(), budget);
  Connection held(other_loop, GetParam()), first(other_loop, GetParam());
  held.Receive(UnfinishedHead(20 * kKiB));
  first.Receive(HeadOfSize(200 * kKiB));
  ASSERT_EQ(other_loop.memory.SpareBytes(), 480 * kKiB);

  Connection grower(loop, GetParam());
  grower.Receive(HeadOfSize(300 * kKiB));  // needs 512 KiB: only the other loop's spares leave room
  EXPECT_EQ(Statuses(grower.answers), std::vector<int>{200}) << "shed while another loop kept spares";
  EXPECT_EQ(other_loop.memory.SpareBytes(), 0u);
  held.Receive("\r\n\r\n");
  EXPECT_EQ(Statuses(held.answers), std::vector<int>{200});
  EXPECT_EQ(budget.Total(), 0u);
}

// Run in a child process under an address-space limit that a grown buffer's mapping runs into:
// the exit status says which check failed (0: all held).
int GrowIntoAFailingMapping(Receives receives) {
  InputBudget budget(1024 * 1024 * kKiB);
  Loop loop(CountingService(), budget);
  Connection other(loop, receives), grower(loop, receives), ping(loop, receives);
  const std::string large = UnfinishedHead(900 * kKiB);  // grows its buffer to 1 MiB
  other.Receive(UnfinishedHead(20 * kKiB));
  const std::size_t before = budget.Total();
  // The space mapped now, and room for what the heap still needs, but not for 1 MiB more
  // beside the blocks the grower steps through.
  long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  if (pages == 0) return 10;
  const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + 1536 * kKiB;
  const rlimit space{limit, limit};
  if (setrlimit(RLIMIT_AS, &space) != 0) return 11;

  grower.Receive(large);
  if (Statuses(grower.answers) != std::vector<int>{503}) return 1;
  if (!grower.shut) return 2;
  if (budget.Total() != before) return 3;
  ping.Receive(kPing);
  other.Receive("\r\n\r\n");
  if (Statuses(ping.answers) != std::vector<int>{200} || Statuses(other.answers) != std::vector<int>{200}) return 4;
  return budget.Total() == 0 ? 0 : 5;
}

// A grown buffer whose memory cannot be mapped (an address-space limit, strict overcommit) is
// "no room": that connection is answered 503, what the budget took for it comes back, and the
// others are served on.
TEST_P(InputBudgetShedTest, AMappingThatFailsShedsTheGrowerAndTheOthersGoOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime reserves more address space than the limit leaves";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Receives receives = GetParam();
  EXPECT_EXIT(std::_Exit(GrowIntoAFailingMapping(receives)), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Receives, InputBudgetShedTest, ::testing::Values(Receives::kIntoRoom, Receives::kRingBuffers),
                         [](const auto& info) { return info.param == Receives::kIntoRoom ? "IntoRoom" : "RingBuffers"; });

// Two loops on two threads, each growing large heads while another of its connections holds a
// grown buffer, so that each keeps spares (up to 992 KiB) while the other needs room. The bound
// leaves room for both loops' connections and a block on its way to the spares, but not for a
// loop's spares as well: no connection is ever shed, and the budget comes back whole. Under
// ThreadSanitizer this is also the check that taking another loop's spares races with nothing
// that loop does.
TEST(InputBudgetLoops, LoopsOnTwoThreadsTakeEachOthersSparesRatherThanShed) {
  // Each loop holds 32 KiB and grows one buffer to 512 KiB at a time.
  InputBudget budget(2 * (32 + 512) * kKiB + 256 * kKiB);
  constexpr int kRounds = 200;
  const std::string held_head = UnfinishedHead(20 * kKiB);
  const std::string large = HeadOfSize(300 * kKiB);
  // Answers /ping without counting, so that the two threads share nothing but the budget.
  static const web::HttpService& service = ServiceAnswering(
      "/ping", {[](web::RequestContext& context) { context.Recorder().WriteBody("pong"); }, "pong"});
  auto run = [&](std::vector<int>* statuses) {
    Loop loop(service, budget);
    for (int round = 0; round < kRounds; ++round) {
      Connection held(loop, Receives::kIntoRoom), grower(loop, Receives::kIntoRoom);
      held.Receive(held_head);
      grower.Receive(large);
      held.Receive("\r\n\r\n");
      for (int status : Statuses(grower.answers + held.answers)) statuses->push_back(status);
    }
  };
  std::vector<int> first, second;
  std::thread other(run, &second);
  run(&first);
  other.join();
  const std::vector<int> expected(2 * kRounds, 200);
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
  EXPECT_EQ(budget.Total(), 0u);
}

}  // namespace
}  // namespace chirp::testing

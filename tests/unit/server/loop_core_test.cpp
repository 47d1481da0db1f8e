// The loop core's rules, row by row, against the fake back end (support/fake_back_end.h): each
// row scripts the events of a few turns and checks one rule of the core's turn. Every row
// runs with the answers handed over in the turn's submission (as on io_uring) and in the
// send pass (as on epoll).
#include "server/loop_core.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "server/http1/input_budget.h"
#include "server/http1/shed_notice.h"
#include "support/fake_back_end.h"
#include "support/fakes.h"
#include "unit/server/lifecycle_rows.h"

namespace chirp::testing {
namespace {

using lifecycle::kPing;
using lifecycle::LineWritingService;
using lifecycle::kPingClose;
using lifecycle::Repeat;
using lifecycle::Statuses;
using Event = FakeBack::Event;

constexpr std::size_t kKiB = 1024;
const std::string kHead = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Fill: ";

// A fake loop whose standard output is watched until Release, so that the hand-overs can
// say which lines were written by then; the checks come after Release, where the test's own
// messages go to standard output again.
struct Rig {
  explicit Rig(FakeBack::Sends sends) : out(std::in_place, STDOUT_FILENO), back(LineWritingService(), sends) {
    back.out = &*out;
  }
  ~Rig() { Release(); }
  void Release() {
    back.out = nullptr;
    out.reset();
  }
  // Turns until one does nothing, at most `most`.
  void Settle(int most = 200) {
    for (int turn = 0; turn < most && back.Turn() > 0; ++turn) {
    }
  }
  void Mark(const std::string& what) { back.log.push_back(what); }
  std::size_t IndexOf(const std::string& entry) const {
    return static_cast<std::size_t>(std::find(back.log.begin(), back.log.end(), entry) - back.log.begin());
  }
  // The statuses connection `id` was handed, and whether it is still open.
  std::vector<int> StatusesOf(int id) {
    FakeConnection* connection = back.Find(id);
    return connection != nullptr ? Statuses(connection->received) : received_[id];
  }
  // Keeps what `id` was handed for after it is destroyed.
  void Keep(int id) {
    if (FakeConnection* connection = back.Find(id)) received_[id] = Statuses(connection->received);
  }

  std::optional<CapturedFd> out;
  FakeBack back;
  std::map<int, std::vector<int>> received_;
};

// A budget for request input that holds a 256 KiB buffer and a 64 KiB one, and the two
// connections that fill it: 1 with a head of 150 KiB unfinished, 2 with 40 KiB; connection 3
// has 10 KiB of a head read, within its standard buffer.
void FillTheBudget(Rig& rig) {
  server::ProcessInputBudget().SetBound(320 * kKiB);
  for (int id : {1, 2, 3}) rig.back.Open(id);
  rig.back.Send(1, kHead + std::string(150 * kKiB, 'a'));
  rig.back.Send(2, kHead + std::string(40 * kKiB, 'a'));
  rig.back.Send(3, kHead + std::string(10 * kKiB, 'a'));
  rig.Settle();
}

// Connection 3's head grows past its standard buffer, finding no room: 1, which holds the
// most, is shed.
void GrowThree(Rig& rig) { rig.back.Send(3, std::string(10 * kKiB, 'a') + "\r\n\r\n"); }

struct Rule {
  const char* name;
  void (*check)(Rig&);
};

void PrintTo(const Rule& rule, std::ostream* out) { *out << rule.name; }

}  // namespace

void PrintTo(FakeBack::Sends sends, std::ostream* out) {
  *out << (sends == FakeBack::Sends::kInSendPass ? "in the send pass" : "with the submission");
}

namespace {

const Rule kRules[] = {
    // Every hand-over of answer bytes comes after the lines of its answers are written: the
    // turn's submission or send pass, the send of an answer that ends its connection, and the
    // hand-overs of a batch answered a part at a time after the part before was sent.
    {"ALineBeforeItsAnswerAtEveryHandOver",
     [](Rig& rig) {
       for (int id : {1, 2, 3, 4}) rig.back.Open(id);
       rig.back.Send(1, kPing);
       rig.back.Send(2, kPingClose);
       rig.back.Send(3, Repeat(kPing, 700));  // more than one standard buffer of requests
       rig.back.Send(4, "GET /ping HTTP/1.0\r\n\r\n");
       rig.Settle();
       rig.Keep(1);
       rig.Keep(3);
       rig.Release();
       std::size_t answers = 0;
       for (const FakeBack::HandOverRecord& record : rig.back.hand_overs) {
         answers += record.answers;
         EXPECT_GE(record.lines, answers) << "connection " << record.id << " handed over answers before their lines";
       }
       EXPECT_EQ(answers, 703u);
       EXPECT_GT(rig.back.hand_overs.size(), 4u) << "the pipelined batch went in one part: the test misses its path";
       EXPECT_EQ(rig.StatusesOf(3).size(), 700u);
     }},

    // A connection shed while another grows, and with an event of its own later in the same
    // batch, is told of the shed only once the batch is done.
    {"ShedsAreDeliveredAfterTheBatchInWhichTheyHappened",
     [](Rig& rig) {
       FillTheBudget(rig);
       rig.Mark("batch");
       GrowThree(rig);
       rig.back.Send(1, "aaaa");
       rig.back.Turn();
       rig.Mark("batch done");
       rig.Settle();
       rig.Keep(1);
       rig.Release();
       ASSERT_LT(rig.IndexOf("input 1"), rig.IndexOf("batch done")) << "the batch did not reach the shed connection";
       EXPECT_GT(rig.IndexOf("shed told 1"), rig.IndexOf("input 1")) << "told of its shed before the batch was done";
       EXPECT_LT(rig.IndexOf("shed told 1"), rig.IndexOf("batch done")) << "told of its shed only in a later turn";
       EXPECT_EQ(rig.StatusesOf(1), std::vector<int>{503});
       EXPECT_EQ(rig.StatusesOf(3), std::vector<int>{200});
     }},

    // A connection that closes early in a batch still exists for the batch's later events,
    // and is destroyed once the turn is done.
    {"AConnectionIsDestroyedAtTheEndOfTheTurnInWhichItClosed",
     [](Rig& rig) {
       rig.back.Open(1);
       rig.back.Open(2);
       rig.back.Queue(1, Event::kPeerEnded);
       rig.back.Send(1, "x");
       rig.back.Send(2, kPing);
       rig.back.Turn();
       rig.Release();
       EXPECT_EQ(std::count(rig.back.log.begin(), rig.back.log.end(), "input 1"), 1);
       EXPECT_EQ(std::find(rig.back.log.begin(), rig.back.log.end(), "event for a destroyed connection 1"),
                 rig.back.log.end())
           << "destroyed before the turn was done with it";
       EXPECT_EQ(rig.back.destroyed, std::vector<int>{1}) << "not destroyed at the end of its turn";
       EXPECT_EQ(rig.back.core().OpenConnections(), 1u);
     }},

    // A fresh connection queued for the pass (its receive found no buffer) is served first,
    // however many streams wait, and every stream is reached within (streams / a pass's
    // reach) passes.
    {"FreshConnectionsFirstAndEveryStreamReached",
     [](Rig& rig) {
       const std::vector<int> streams = {1, 2, 3, 4, 5};
       for (int id : streams) {
         rig.back.Open(id);
         rig.back.Send(id, kHead + std::string(200 * kKiB, 'a'));
       }
       rig.back.Turn();
       rig.back.Turn();
       rig.back.Open(9);
       rig.back.Send(9, kPing, Event::kDry);
       rig.Mark("turn");
       rig.back.Turn();
       rig.Mark("turn");
       rig.back.Turn();
       rig.Mark("turn");
       rig.back.Turn();
       const std::vector<std::string> log = rig.back.log;
       rig.Release();
       const auto start = std::find(log.begin(), log.end(), "turn");
       const auto read = std::find_if(start, log.end(), [](const std::string& e) { return e.starts_with("read in the pass"); });
       ASSERT_NE(read, log.end());
       EXPECT_EQ(*read, "read in the pass 9") << "a stream was served before the fresh connection";
       for (int id : streams) {
         EXPECT_NE(std::find(start, log.end(), "read in the pass " + std::to_string(id)), log.end())
             << "stream " << id << " not reached in three passes";
       }
     }},

    // A connection that was a stream is served as any other once its exchange waits for a
    // request afresh: its next input is read as it comes, not left for the pass.
    {"TheStreamMarkIsClearedWhenTheExchangeWaitsAfresh",
     [](Rig& rig) {
       rig.back.Open(1);
       rig.back.Send(1, kHead + std::string(40 * kKiB, 'a') + "\r\n\r\n");
       rig.Settle();
       const bool was_stream = std::find(rig.back.log.begin(), rig.back.log.end(), "read in the pass 1") != rig.back.log.end();
       rig.back.Send(1, kPing);
       rig.Mark("afresh");
       rig.Settle();
       const std::vector<std::string> log = rig.back.log;
       rig.Release();
       ASSERT_TRUE(was_stream) << "the large request never made a stream: the test misses its path";
       const auto afresh = std::find(log.begin(), log.end(), "afresh");
       const auto read = std::find_if(afresh, log.end(), [](const std::string& e) { return e.starts_with("read"); });
       ASSERT_NE(read, log.end());
       EXPECT_EQ(*read, "read at once 1") << "still served as a stream";
       EXPECT_EQ(rig.StatusesOf(1), (std::vector<int>{200, 200}));
     }},

    // The wait is the back end's own (unbounded when it has none) unless a count of shed
    // connections is pending, which bounds it until the count is due.
    {"TheWaitIsUnboundedUnlessAShedCountIsPending",
     [](Rig& rig) {
       CapturedFd err(STDERR_FILENO);
       constexpr auto kOwn = std::chrono::milliseconds(5);
       rig.back.Turn(true);
       rig.back.own_limit = kOwn;
       rig.back.Turn(true);
       rig.back.own_limit.reset();
       rig.back.Turn(false);
       server::SetShedNoticeInterval(std::chrono::hours(1));
       server::ReportShed(1);  // written at once
       server::ReportShed(1);  // counted for the line due in an hour
       rig.back.Turn(true);
       rig.back.own_limit = kOwn;
       rig.back.Turn(true);
       server::SetShedNoticeInterval(server::ShedNotice::kInterval);
       rig.Release();
       const auto& waits = rig.back.waits;
       ASSERT_EQ(waits.size(), 5u);
       EXPECT_EQ(waits[0], std::nullopt) << "an idle loop's wait is bounded with no count pending";
       EXPECT_EQ(waits[1], std::optional<std::chrono::nanoseconds>(kOwn));
       EXPECT_EQ(waits[2], std::optional<std::chrono::nanoseconds>(0)) << "a test's step waits";
       ASSERT_NE(waits[3], std::nullopt) << "a pending count does not bound the wait";
       EXPECT_GT(*waits[3], std::chrono::minutes(59));
       EXPECT_LE(*waits[3], std::chrono::hours(1));
       EXPECT_EQ(waits[4], std::optional<std::chrono::nanoseconds>(kOwn));
     }},

    // An exchange shed while its answers are on their way writes its 503 once their send is
    // reported, after them.
    {"AnExchangeShedWhileSendingWrites503OnceTheSendIsReported",
     [](Rig& rig) {
       server::ProcessInputBudget().SetBound(320 * kKiB);
       for (int id : {1, 2, 3}) rig.back.Open(id);
       rig.back.HoldReports(1);
       // Its answer is on its way while the rest, the start of a large head, is read and kept.
       rig.back.Send(1, kPing + kHead + std::string(150 * kKiB, 'a'));
       rig.back.Send(2, kHead + std::string(40 * kKiB, 'a'));
       rig.back.Send(3, kHead + std::string(10 * kKiB, 'a'));
       rig.Settle();
       const std::size_t filled = server::ProcessInputBudget().Total();
       GrowThree(rig);
       rig.Settle();
       const bool told = std::find(rig.back.log.begin(), rig.back.log.end(), "shed told 1") != rig.back.log.end();
       rig.back.ReleaseReports(1);
       rig.Settle();
       rig.Keep(1);
       rig.Release();
       ASSERT_EQ(filled, 320 * kKiB) << "the budget is not full: the test misses its path";
       ASSERT_TRUE(told) << "connection 1 was not shed: the test misses its path";
       EXPECT_EQ(rig.StatusesOf(1), (std::vector<int>{200, 503}));
       EXPECT_EQ(rig.StatusesOf(3), std::vector<int>{200});
     }},
};

// The input budget and the shed notice are the process's: each row starts with neither
// bounded nor pending, and leaves them so.
class LoopCoreRuleTest : public ::testing::TestWithParam<std::tuple<Rule, FakeBack::Sends>> {
 protected:
  void SetUp() override { server::SetShedNoticeInterval(server::ShedNotice::kInterval); }
  void TearDown() override {
    server::ProcessInputBudget().SetBound(0);
    server::SetShedNoticeInterval(server::ShedNotice::kInterval);
  }
};

TEST_P(LoopCoreRuleTest, Holds) {
  const auto& [rule, sends] = GetParam();
  Rig rig(sends);
  rule.check(rig);
}

INSTANTIATE_TEST_SUITE_P(Rules, LoopCoreRuleTest,
                         ::testing::Combine(::testing::ValuesIn(kRules),
                                            ::testing::Values(FakeBack::Sends::kWithSubmission,
                                                              FakeBack::Sends::kInSendPass)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == FakeBack::Sends::kInSendPass ? "_SendPass"
                                                                                           : "_WithSubmission");
                         });

}  // namespace
}  // namespace chirp::testing

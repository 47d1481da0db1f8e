// The order in which a loop reads its streams: fresh connections first, and every stream
// reached within a bounded number of passes however many there are, whether a back end queues
// a stream again while the pass serves it (epoll) or when its receive reports back in the next
// turn (io_uring).
#include "server/stream_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace chirp::testing {
namespace {

struct FakeStream {
  using Hook = boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
  int id = 0;
  std::vector<int> served_in;  // the turns whose pass served it
  Hook hook;
};

using Queue = server::StreamQueue<FakeStream, FakeStream::Hook, &FakeStream::hook>;

enum class Requeue { kDuringThePass, kNextTurn };

struct Loop {
  explicit Loop(Requeue how) : requeue(how) {}

  Queue queue;
  std::vector<FakeStream*> reported;  // served last turn, queued again as this turn starts
  Requeue requeue;
  int turn = 0;

  void Turn(std::size_t budget) {
    ++turn;
    for (FakeStream* stream : reported) queue.Push(*stream, false);
    reported.clear();
    queue.Pass(budget, [this](FakeStream& stream) -> std::size_t {
      stream.served_in.push_back(turn);
      if (requeue == Requeue::kDuringThePass) {
        queue.Push(stream, false);
      } else {
        reported.push_back(&stream);
      }
      return 1;
    });
  }
};

class StreamQueueTest : public ::testing::TestWithParam<Requeue> {};

TEST_P(StreamQueueTest, EveryStreamIsServedEveryFewPassesAndAFreshOneInTheNext) {
  constexpr int kStreams = 100;
  constexpr std::size_t kReach = 64;
  std::vector<std::unique_ptr<FakeStream>> streams;
  Loop loop(GetParam());
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<FakeStream>());
    streams.back()->id = i;
    loop.queue.Push(*streams.back(), false);
  }
  for (int i = 0; i < 30; ++i) loop.Turn(kReach);

  FakeStream fresh;
  loop.queue.Push(fresh, true);
  loop.Turn(kReach);
  EXPECT_EQ(fresh.served_in, std::vector<int>{loop.turn}) << "the fresh connection waited for the streams";
  for (int i = 0; i < 30; ++i) loop.Turn(kReach);

  for (const auto& stream : streams) {
    ASSERT_FALSE(stream->served_in.empty()) << "stream " << stream->id << " never served";
    std::vector<int> turns = stream->served_in;
    turns.insert(turns.begin(), 0);
    turns.push_back(loop.turn + 1);
    int widest = 0;
    for (std::size_t i = 1; i < turns.size(); ++i) widest = std::max(widest, turns[i] - turns[i - 1]);
    EXPECT_LE(widest, 3) << "stream " << stream->id << " waited " << widest << " turns";
  }
}

TEST_P(StreamQueueTest, ThoseAPassDidNotReachComeFirstInTheNext) {
  std::vector<std::unique_ptr<FakeStream>> streams;
  Loop loop(GetParam());
  for (int i = 0; i < 5; ++i) {
    streams.push_back(std::make_unique<FakeStream>());
    loop.queue.Push(*streams.back(), false);
  }
  loop.Turn(2);  // serves 0 and 1
  FakeStream late;
  loop.queue.Push(late, false);
  loop.Turn(3);
  EXPECT_EQ(streams[2]->served_in, std::vector<int>{2});
  EXPECT_EQ(streams[3]->served_in, std::vector<int>{2});
  EXPECT_EQ(streams[4]->served_in, std::vector<int>{2});
  EXPECT_TRUE(late.served_in.empty()) << "a stream queued later went ahead of those not reached";
}

TEST(StreamQueue, AStreamDestroyedWhileQueuedLeavesTheQueue) {
  Queue queue;
  FakeStream kept;
  {
    FakeStream gone;
    queue.Push(gone, false);
    queue.Push(kept, false);
    queue.Push(kept, true);  // queued already: stays where it is
  }
  EXPECT_EQ(queue.Size(), 1u);
  std::vector<FakeStream*> served;
  queue.Pass(10, [&](FakeStream& stream) -> std::size_t {
    served.push_back(&stream);
    return 1;
  });
  EXPECT_EQ(served, std::vector<FakeStream*>{&kept});
  EXPECT_TRUE(queue.Empty());
}

INSTANTIATE_TEST_SUITE_P(Requeue, StreamQueueTest, ::testing::Values(Requeue::kDuringThePass, Requeue::kNextTurn),
                         [](const auto& info) { return info.param == Requeue::kDuringThePass ? "DuringThePass" : "NextTurn"; });

}  // namespace
}  // namespace chirp::testing

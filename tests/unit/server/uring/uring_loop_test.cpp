// Streams that hold far more input than an io_uring loop's buffer ring run it dry on every
// pass; a request on a new connection must still be read within a few turns, not after the
// streams have had all they hold, and the streams are still read to their ends after.
#include "server/uring/uring_loop.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/loop_client.h"
#include "unit/server/lifecycle_rows.h"

namespace chirp::testing {
namespace {

using lifecycle::kPing;
using lifecycle::Statuses;

struct Pair {
  int client = -1;
  std::string received;
};

// A connection of `loop` with `bytes` already in its socket.
Pair OpenWith(server::UringLoop& loop, const std::string& bytes) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  int size = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  const ssize_t sent = send(fds[1], bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  EXPECT_EQ(sent, static_cast<ssize_t>(bytes.size())) << "the socket pair does not hold the test's input";
  loop.Open(fds[0], web::Peer{});
  return {fds[1], {}};
}

void Collect(Pair& pair) {
  char buffer[4096];
  ssize_t n;
  while ((n = recv(pair.client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) pair.received.append(buffer, n);
}

// More streams than a pass reaches, whose sockets stay full, each dropping a body it has not
// finished: a new request is still answered within three turns, and every stream is read again
// and again, not only those first in line.
TEST(UringLoopTurns, ANewRequestAndEveryStreamAreServedWhileMoreStreamsThanAPassReachesStayFull) {
  int error = 0;
  std::unique_ptr<server::UringLoop> loop = server::UringLoop::Create(lifecycle::CountingService(), error);
  if (loop == nullptr) GTEST_SKIP() << "no io_uring here";
  constexpr int kStreams = 100;
  const std::string filler(64 * 1024, 'b');
  std::vector<Pair> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(OpenWith(*loop, lifecycle::Post(lifecycle::kLimit)));
    SendWhatItTakes(streams.back().client, filler);
  }
  ASSERT_FALSE(::testing::Test::HasFailure());
  for (int turn = 0; turn < 3; ++turn) {
    loop->Poll();
    for (Pair& stream : streams) SendWhatItTakes(stream.client, filler);
  }
  ASSERT_GT(loop->DryReceives(), 0u) << "the ring never ran dry: the test misses its path";
  ASSERT_GT(loop->core().QueuedStreams(), 0u) << "no stream waits for a pass: the test misses its path";

  Pair fresh = OpenWith(*loop, kPing);
  int turns = 0;
  for (; turns < 20 && fresh.received.empty(); ++turns) {
    loop->Poll();
    for (Pair& stream : streams) SendWhatItTakes(stream.client, filler);
    Collect(fresh);
  }
  EXPECT_LE(turns, 3) << "the new request waited for the streams";
  EXPECT_EQ(Statuses(fresh.received), std::vector<int>{200});

  // A stream reads at a turn when its socket takes more afterwards. The ring holds 1 MiB, the
  // sockets hold more, so a turn may feed only one or two of them; within 300 turns every one
  // must have been fed, rather than the same few being first in every pass.
  std::vector<int> fed(kStreams, 0);
  for (int turn = 0; turn < 300; ++turn) {
    loop->Poll();
    for (int i = 0; i < kStreams; ++i) fed[i] += SendWhatItTakes(streams[i].client, filler) > 0;
  }
  EXPECT_EQ(std::count(fed.begin(), fed.end(), 0), 0) << "streams never read while others were";
  for (Pair& pair : streams) close(pair.client);
  close(fresh.client);
}

TEST(UringLoopTurns, ANewRequestIsAnsweredWithinThreeTurnsWhileStreamsRunTheRingDry) {
  int error = 0;
  std::unique_ptr<server::UringLoop> loop = server::UringLoop::Create(lifecycle::CountingService(), error);
  if (loop == nullptr) GTEST_SKIP() << "no io_uring here";
  // Together ten times what the ring holds.
  constexpr int kStreams = 64;
  constexpr std::size_t kPending = 160 * 1024;
  static_assert(kStreams * kPending >= 10 * server::BufferRing::kCount * server::BufferRing::kSize);
  const std::string start = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  const std::string unfinished = start + std::string(kPending - start.size(), 'a');

  std::vector<Pair> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(OpenWith(*loop, unfinished));
  // The streams' first receives take a buffer each; the multishot receives that follow take
  // the whole ring.
  for (int turn = 0; turn < 3 && loop->DryReceives() == 0; ++turn) loop->Poll();
  ASSERT_GT(loop->DryReceives(), 0u) << "the ring never ran dry: the test misses its path";
  Pair fresh = OpenWith(*loop, kPing);
  ASSERT_FALSE(::testing::Test::HasFailure());

  // Its receive is armed in the first turn and may find the ring empty; it is armed again
  // ahead of the streams in the second, and its answer goes out with the third.
  for (int turn = 0; turn < 3 && fresh.received.empty(); ++turn) {
    loop->Poll();
    Collect(fresh);
  }
  EXPECT_EQ(Statuses(fresh.received), std::vector<int>{200}) << "the new request waited for the streams";

  for (Pair& stream : streams) ASSERT_EQ(send(stream.client, "\r\n\r\n", 4, MSG_DONTWAIT), 4);
  bool all = false;
  for (int turn = 0; turn < 10000 && !all; ++turn) {
    loop->Poll();
    all = true;
    for (Pair& stream : streams) {
      Collect(stream);
      all = all && !stream.received.empty();
    }
  }
  for (const Pair& stream : streams) EXPECT_EQ(Statuses(stream.received), std::vector<int>{200});
  EXPECT_EQ(loop->core().QueuedStreams(), 0u);
  for (Pair& pair : streams) close(pair.client);
  close(fresh.client);
}

}  // namespace
}  // namespace chirp::testing

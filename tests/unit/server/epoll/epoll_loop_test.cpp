// However much input an epoll loop's streams hold, one turn reads a bounded part of it, and
// a request on a new connection is answered in that turn; the streams are still read to
// their ends in the turns after.
#include "server/epoll/epoll_loop.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/loop_client.h"
#include "unit/server/lifecycle_rows.h"

namespace chirp::testing {
namespace {

using lifecycle::kPing;
using lifecycle::Statuses;

struct Pair {
  int server = -1;  // owned by the loop once opened
  int client = -1;
  std::string received;
};

// A connection of `loop` with `bytes` already in its socket.
Pair OpenWith(server::EpollLoop& loop, const std::string& bytes) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  loop.Open(fds[0], web::Peer{});
  const ssize_t sent = send(fds[1], bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  EXPECT_EQ(sent, static_cast<ssize_t>(bytes.size())) << "the socket pair does not hold the test's input";
  return {fds[0], fds[1], {}};
}

std::size_t Unread(const Pair& pair) {
  int n = 0;
  ioctl(pair.server, FIONREAD, &n);
  return static_cast<std::size_t>(n);
}

void Collect(Pair& pair) {
  char buffer[4096];
  ssize_t n;
  while ((n = recv(pair.client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) pair.received.append(buffer, n);
}

TEST(EpollLoopTurns, ANewRequestIsAnsweredInTheFirstTurnWhileStreamsAreReadWithinTheBudget) {
  server::EpollLoop loop(lifecycle::CountingService());
  constexpr int kStreams = 64;
  constexpr std::size_t kPending = 160 * 1024;
  const std::string start = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  const std::string unfinished = start + std::string(kPending - start.size(), 'a');

  std::vector<Pair> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(OpenWith(loop, unfinished));
  Pair fresh = OpenWith(loop, kPing);
  ASSERT_FALSE(::testing::Test::HasFailure());

  loop.Poll();
  std::size_t read = 0;
  for (const Pair& stream : streams) read += kPending - Unread(stream);
  EXPECT_LE(read, kStreams * server::kReadyQuotaBytes + server::kStreamBudgetBytes + server::kTurnQuotaBytes)
      << "one turn read this much of the streams";
  Collect(fresh);
  EXPECT_EQ(Statuses(fresh.received), std::vector<int>{200}) << "the new request waited for the streams";

  for (Pair& stream : streams) ASSERT_EQ(send(stream.client, "\r\n\r\n", 4, MSG_DONTWAIT), 4);
  bool all = false;
  for (int turn = 0; turn < 10000 && !all; ++turn) {
    loop.Poll();
    all = true;
    for (Pair& stream : streams) {
      Collect(stream);
      all = all && !stream.received.empty();
    }
  }
  for (const Pair& stream : streams) EXPECT_EQ(Statuses(stream.received), std::vector<int>{200});
  for (Pair& pair : streams) close(pair.client);
  close(fresh.client);
}

// More streams than a turn's budget reaches, whose sockets stay full: the budget moves on from
// turn to turn, so every stream is read within a few turns, not only those first in line.
TEST(EpollLoopTurns, EveryStreamIsReadWithinAFewTurnsWhenTheirSocketsStayFull) {
  server::EpollLoop loop(lifecycle::CountingService());
  constexpr int kStreams = 64;
  static_assert(kStreams * server::kTurnQuotaBytes >= 4 * server::kStreamBudgetBytes, "the budget reaches every stream a turn");
  const std::string filler(64 * 1024, 'b');
  std::vector<Pair> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(OpenWith(loop, lifecycle::Post(lifecycle::kLimit)));
    SendWhatItTakes(streams.back().client, filler);
  }
  ASSERT_FALSE(::testing::Test::HasFailure());
  loop.Poll();  // each is read as its readiness is reported, and is a stream from then on
  for (Pair& stream : streams) SendWhatItTakes(stream.client, filler);

  std::vector<int> read(kStreams, 0);
  for (int turn = 0; turn < 12; ++turn) {
    loop.Poll();
    for (int i = 0; i < kStreams; ++i) read[i] += SendWhatItTakes(streams[i].client, filler) > 0;
  }
  EXPECT_EQ(std::count(read.begin(), read.end(), 0), 0) << "streams never read while others were";
  for (Pair& pair : streams) close(pair.client);
}

}  // namespace
}  // namespace chirp::testing

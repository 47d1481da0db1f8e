// The rows of lifecycle_rows.h over a local socket pair, against a real connection of each
// back end, in process: what the client sees, and whether the connection is still open.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "server/epoll/epoll_loop.h"
#include "server/uring/uring_loop.h"
#include "unit/server/lifecycle_rows.h"

namespace chirp::testing {
namespace {

using namespace lifecycle;

// A loop of either back end, run on this thread.
class ServerLoop {
 public:
  explicit ServerLoop(bool use_uring) {
    if (use_uring) {
      int error = 0;
      uring_ = server::UringLoop::Create(CountingService(), error);
    } else {
      epoll_.emplace(CountingService());
    }
  }
  bool Available() const { return epoll_ || uring_; }

  void Open(int fd) {
    // Non-blocking for epoll and blocking for io_uring, as each back end accepts.
    if (epoll_) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      return epoll_->Open(fd, web::Peer{});
    }
    uring_->Open(fd, web::Peer{});
  }

  // Runs what is ready without waiting; the number of handlers or completions run.
  std::size_t RunReady() {
    std::size_t ran = 0;
    if (epoll_) {
      while (std::size_t n = epoll_->Poll()) ran += n;
      return ran;
    }
    // A cancel or a close takes effect one submission after it is queued.
    for (int idle = 0; idle < 2;) {
      const std::size_t n = uring_->Poll();
      ran += n;
      idle = n == 0 ? idle + 1 : 0;
    }
    return ran;
  }

  std::size_t OpenConnections() const { return epoll_ ? epoll_->OpenConnections() : uring_->OpenConnections(); }

 private:
  std::optional<server::EpollLoop> epoll_;
  std::unique_ptr<server::UringLoop> uring_;
};

// The client's end of the pair.
class Client {
 public:
  Client(ServerLoop& loop, int fd) : loop_(loop), fd_(fd) {}
  ~Client() { close(fd_); }

  // Runs the server until neither it nor the socket has more to do; with `read`, collects
  // what the server sent.
  void Pump(bool read) {
    for (int round = 0; round < 10000; ++round) {
      const std::size_t ran = loop_.RunReady();
      const bool received = read && Receive();
      if (ran == 0 && !received) return;
    }
    ADD_FAILURE() << "the server never settles";
  }

  // False once the server no longer takes bytes.
  bool Send(std::string_view bytes, bool read) {
    for (int stuck = 0; !bytes.empty();) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        stuck = 0;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A client that does not read starts reading once both sides are full.
        Pump(read || ++stuck > 1);
        if (stuck > 1000) {
          ADD_FAILURE() << "the server stopped reading";
          return false;
        }
        continue;
      }
      return false;
    }
    return true;
  }

  void ShutdownSending() { shutdown(fd_, SHUT_WR); }
  const std::string& Output() const { return output_; }
  bool SawEnd() const { return saw_end_; }

 private:
  bool Receive() {
    bool any = false;
    char buffer[65536];
    while (!saw_end_) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        output_.append(buffer, static_cast<std::size_t>(n));
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      saw_end_ = any = true;
    }
    return any;
  }

  ServerLoop& loop_;
  int fd_;
  std::string output_;
  bool saw_end_ = false;
};

class ExchangeLifecycleTest : public ::testing::TestWithParam<std::tuple<Row, bool>> {};

TEST_P(ExchangeLifecycleTest, AnswersAndEndsTheConnectionAsTheRowSays) {
  const auto& [row, use_uring] = GetParam();
  ServerLoop loop(use_uring);
  if (!loop.Available()) GTEST_SKIP() << "no io_uring here";
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Small socket buffers, so that answers a client does not read soon fill them.
  const int size = 32 * 1024;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  Client client(loop, fds[1]);
  loop.Open(fds[0]);
  served = 0;

  for (const std::string& piece : row.pieces) {
    if (!client.Send(piece, row.reads)) break;
    client.Pump(row.reads);
  }
  if (row.ends) client.ShutdownSending();
  client.Pump(row.reads);
  if (!row.reads) {
    const int requests = static_cast<int>(row.statuses.size());
    if (requests > 1000) {
      EXPECT_LT(served, requests) << "answered all before the client read any";
    }
    client.Pump(true);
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
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ExchangeLifecycleTest, ::testing::Combine(::testing::ValuesIn(Rows()), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Uring" : "_Epoll");
                         });

}  // namespace
}  // namespace chirp::testing

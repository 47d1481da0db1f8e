// The console streams' batching, over datagram-like sockets on which each write call
// arrives as one message, so the calls themselves can be counted and read back.
#include "console/stream.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace chirp::console {
namespace {

// One end written by a stream, the other read by the test a write call at a time.
class Calls {
 public:
  Calls() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds_) != 0) ADD_FAILURE() << "socketpair";
    int size = 1 << 20;
    setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ~Calls() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int WriteEnd() const { return fds_[1]; }
  // The write calls made so far, one text each.
  std::vector<std::string> Take() {
    std::vector<std::string> calls;
    char buffer[1 << 16];
    for (ssize_t n; (n = recv(fds_[0], buffer, sizeof buffer, 0)) > 0;) calls.emplace_back(buffer, n);
    return calls;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(OutputBatch, HoldsTheThreadsLinesUntilFlushedThenWritesThemInOneCall) {
  Calls out;
  Stream stream(out.WriteEnd(), true);
  stream.Write("unbatched\n");
  EXPECT_EQ(out.Take(), std::vector<std::string>{"unbatched\n"});
  {
    OutputBatch batch;
    stream.Write("one\n");
    stream.Write("two\n");
    EXPECT_TRUE(out.Take().empty()) << "held until flushed";
    OutputBatch::Flush();
    EXPECT_EQ(out.Take(), std::vector<std::string>{"one\ntwo\n"});
    OutputBatch::Flush();
    EXPECT_TRUE(out.Take().empty()) << "nothing twice";
    stream.Write("three\n");
  }
  EXPECT_EQ(out.Take(), std::vector<std::string>{"three\n"}) << "flushed when the batch ends";
  stream.Write("after\n");
  EXPECT_EQ(out.Take(), std::vector<std::string>{"after\n"});
}

TEST(OutputBatch, NoCallPassesTheLimitAndNoMessageIsSplit) {
  Calls out;
  Stream stream(out.WriteEnd(), true);
  const std::string line(1000, 'a');
  const std::string longer(OutputBatch::kLimit + 1, 'b');
  const std::string exact(OutputBatch::kLimit, 'c');
  {
    OutputBatch batch;
    for (int i = 0; i < 5; ++i) stream.Write(line);  // 4 fit, the fifth starts the next call
    stream.Write(longer);                            // alone, after what was held
    stream.Write(exact);
    stream.Write("x");
  }
  const std::vector<std::string> expected{line + line + line + line, line, longer, exact, "x"};
  EXPECT_EQ(out.Take(), expected);
}

TEST(OutputBatch, AnotherStreamsMessageFlushesTheBatchFirst) {
  Calls out;
  Calls err;
  Stream stdout_like(out.WriteEnd(), true);
  Stream stderr_like(err.WriteEnd(), false);
  OutputBatch batch;
  stdout_like.Write("line\n");
  stderr_like.Write("report\n");
  // The line was written before the report: it is on its socket already when the report is.
  EXPECT_EQ(out.Take(), std::vector<std::string>{"line\n"});
  EXPECT_EQ(err.Take(), std::vector<std::string>{"report\n"});
}

TEST(OutputBatch, BelongsToItsThreadAlone) {
  Calls out;
  Stream stream(out.WriteEnd(), true);
  OutputBatch batch;
  stream.Write("held\n");
  std::thread other([&] { stream.Write("other thread\n"); });
  other.join();
  EXPECT_EQ(out.Take(), std::vector<std::string>{"other thread\n"});
  OutputBatch::Flush();
  EXPECT_EQ(out.Take(), std::vector<std::string>{"held\n"});
}

}  // namespace
}  // namespace chirp::console

// The console streams' batching, over datagram-like sockets on which each write call
// arrives as one message, so the calls themselves can be counted and read back; and how
// standard output reports that its writes fail, over a pipe whose reader has gone.
#include "console/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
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

// A pipe whose read end is closed: writes to it fail with EPIPE (SIGPIPE is ignored, as the
// program ignores it).
class DeadPipe {
 public:
  DeadPipe() : saved_(std::signal(SIGPIPE, SIG_IGN)) {
    if (pipe(fds_) != 0) ADD_FAILURE() << "pipe";
    close(fds_[0]);
  }
  ~DeadPipe() {
    close(fds_[1]);
    std::signal(SIGPIPE, saved_);
  }
  int WriteEnd() const { return fds_[1]; }

 private:
  void (*saved_)(int);
  int fds_[2] = {-1, -1};
};

const std::string kFailed =
    " console: writing to standard output failed: Broken pipe (EPIPE); access-log lines are lost until it works again\n";
const std::string kWorks = " console: writing to standard output works again\n";

TEST(Stream, SaysOnceWhenItsWritesStartFailingAndOnceWhenTheyWorkAgain) {
  Calls err;
  Stream failures(err.WriteEnd());
  DeadPipe dead;
  Stream out(dead.WriteEnd(), true, failures, "standard output", "access-log lines");
  out.Write("lost 1\n");
  {
    OutputBatch batch;  // an event loop's writes take this path
    out.Write("lost 2\n");
  }
  out.Write("lost 3\n");
  std::vector<std::string> reports = err.Take();
  ASSERT_EQ(reports.size(), 1u);
  // A diagnostic line: "YYYY/MM/DD hh:mm:ss" and the text.
  EXPECT_THAT(reports[0], ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*"));
  EXPECT_THAT(reports[0], ::testing::EndsWith(kFailed));

  // The same descriptor, now a pipe that is read.
  int live[2];
  ASSERT_EQ(pipe(live), 0);
  ASSERT_EQ(dup2(live[1], dead.WriteEnd()), dead.WriteEnd());
  close(live[1]);
  out.Write("kept 1\n");
  out.Write("kept 2\n");
  reports = err.Take();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], ::testing::EndsWith(kWorks));
  char buffer[64];
  const ssize_t n = read(live[0], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "kept 1\nkept 2\n");

  // Failing again after good writes is a new failure.
  close(live[0]);
  out.Write("lost 4\n");
  reports = err.Take();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], ::testing::EndsWith(kFailed));
}

TEST(Stream, WritersFailingTogetherReportOnce) {
  Calls err;
  Stream failures(err.WriteEnd());
  DeadPipe dead;
  Stream out(dead.WriteEnd(), true, failures, "standard output", "access-log lines");
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&out, t] {
      OutputBatch batch;
      for (int i = 0; i < 200; ++i) {
        out.Write("line\n");
        if (i % (t + 1) == 0) OutputBatch::Flush();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  const std::vector<std::string> reports = err.Take();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], ::testing::EndsWith(kFailed));
}

}  // namespace
}  // namespace chirp::console

#include "server/loop_accepting.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "support/fakes.h"

namespace chirp::server {
namespace {

using Action = AcceptOutcome::Action;

// Two loops that accept from one listening socket, sharing its back-off and serving end;
// the back-off's lines go to a captured standard error.
class LoopAcceptingTest : public ::testing::Test {
 protected:
  LoopAcceptingTest() : listener_(socket(AF_INET, SOCK_STREAM, 0)), backoff_(listener_) {}
  ~LoopAcceptingTest() override { close(listener_); }

  int listener_;
  testing::CapturedFd stderr_{STDERR_FILENO};
  AcceptBackoff backoff_;
  ServingEnd end_;
  LoopAccepting first_{backoff_, end_};
  LoopAccepting second_{backoff_, end_};
};

TEST_F(LoopAcceptingTest, OpensRetriesWaitsOrEnds) {
  EXPECT_EQ(first_.AfterAccept(7).action, Action::kOpen);
  EXPECT_EQ(first_.AfterAccept(-ECONNABORTED).action, Action::kRetryNow);
  const AcceptOutcome wait = first_.AfterAccept(-EMFILE);
  EXPECT_EQ(wait.action, Action::kWait);
  EXPECT_EQ(wait.wait_ms, 5);
  EXPECT_EQ(end_.Error(), nullptr);
  EXPECT_EQ(first_.AfterAccept(-EBADF).action, Action::kEnd);
  ASSERT_NE(end_.Error(), nullptr) << "the failure that ends serving is passed on";
  EXPECT_NE(end_.Error()->Message().find("accept4"), std::string::npos) << end_.Error()->Message();
}

TEST_F(LoopAcceptingTest, OnlyALoopThatWaitedStartsTheSequenceOver) {
  EXPECT_EQ(first_.AfterAccept(-EMFILE).wait_ms, 5);
  // Another loop's success may have raced the failure: the sequence goes on.
  EXPECT_EQ(second_.AfterAccept(8).action, Action::kOpen);
  EXPECT_EQ(second_.AfterAccept(-EMFILE).wait_ms, 10);
  // The loop that waited takes a connection: the next failure starts over.
  EXPECT_EQ(first_.AfterAccept(9).action, Action::kOpen);
  EXPECT_EQ(first_.AfterAccept(-EMFILE).wait_ms, 5);
}

}  // namespace
}  // namespace chirp::server

// Readiness for a service manager: with NOTIFY_SOCKET naming a datagram socket, chirp sends
// "READY=1" there once, when its port already accepts connections, and never when
// listening fails. The test owns the socket, as systemd does for a Type=notify unit.
#include "e2e/chirp_fixture.h"

namespace chirp::testing {
namespace {

TEST(Readiness, ReadyIsSentOnceWhenThePortAlreadyAccepts) {
  NotifySocket notify;
  ASSERT_TRUE(notify.Bound());
  int port = 0;
  bool ready = false;
  auto chirp = StartChirpOnFreePort(port, {}, &ready, &notify);
  ASSERT_TRUE(ready) << "no readiness message; stderr: " << chirp->Stderr();
  // One try, no retrying: the message promises the port is open.
  Client client(port);
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(notify.Received(), std::vector<std::string>{"READY=1"});
  client.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"message":"pong"})");
  EXPECT_EQ(chirp->Stdout().substr(0, 8), "hello 5\n");
  EXPECT_EQ(chirp->Stderr(), "");
  // Whatever it sent in its life is queued on the socket once it has ended.
  chirp->Kill();
  EXPECT_FALSE(notify.Receive(0ms)) << "a second message";
}

TEST(Readiness, AFailedListenSendsNothing) {
  NotifySocket notify;
  ASSERT_TRUE(notify.Bound());
  int port = 0;
  auto holder = StartChirpOnFreePort(port);
  Process chirp(ProcessOptions{
      CHIRP_BINARY, {{"PORT", std::to_string(port)}, {"CHIRP_MODE", "release"}, {"NOTIFY_SOCKET", notify.Path()}}});
  EXPECT_EQ(chirp.Wait(), 1);
  // Whatever it sent is queued on the socket once it has ended.
  EXPECT_FALSE(notify.Receive(0ms));
}

}  // namespace
}  // namespace chirp::testing

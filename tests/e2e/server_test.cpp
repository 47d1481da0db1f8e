// The server layer seen from a client: framing, persistence, bodies, refusals, limits.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "e2e/chirp_fixture.h"
#include "support/requests.h"

namespace chirp::testing {
namespace {

using ServerTest = ChirpTest;

// Fields are compared by index, so a reordered or added field fails here even if every value is
// right. The length of 18 is the byte count of {"message":"pong"}.
TEST_F(ServerTest, AnswersPingWithFieldsInOrder) {
  auto answer = Exchange(port_, kPing);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_line, "HTTP/1.1 200 OK");
  ASSERT_EQ(answer->fields.size(), 3u);
  EXPECT_EQ(answer->fields[0], (std::pair<std::string, std::string>("Content-Type", "application/json; charset=utf-8")));
  EXPECT_EQ(answer->fields[1].first, "Date");
  // The date changes from run to run, so only its shape is checked: the HTTP date form is fixed at
  // 29 characters and ends in GMT.
  EXPECT_EQ(answer->fields[1].second.size(), 29u);
  EXPECT_TRUE(answer->fields[1].second.ends_with(" GMT"));
  EXPECT_EQ(answer->fields[2], (std::pair<std::string, std::string>("Content-Length", "18")));
  EXPECT_EQ(answer->body, R"({"message":"pong"})");
}

TEST_F(ServerTest, KeepsTheConnectionAndAnswersPipelinedRequestsInOrder) {
  Client client(port_);
  client.Send(kPing);
  auto first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // All three requests leave in one send, so the server has to find where each head ends within
  // its input and answer in that order. An unknown path must not end the connection, or the third
  // and fourth answers would be missing.
  client.Send("GET /nothere HTTP/1.1\r\nHost: x\r\n\r\n" + kPing + "HEAD /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  auto second = client.Read();
  auto third = client.Read();
  // The flag is passed for answers to HEAD, which declare a length with no body after it. The 18
  // here is the length of "404 page not found", the same as that of the pong body, so it is the
  // status that tells the two apart.
  auto fourth = client.Read(5s, true);
  ASSERT_TRUE(second && third && fourth);
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(second->body, "404 page not found");
  EXPECT_EQ(third->status, 200);
  EXPECT_EQ(fourth->status, 404);
  EXPECT_EQ(fourth->Field("Content-Length"), "18");
  EXPECT_FALSE(client.ClosedByPeer(100ms));
}

TEST_F(ServerTest, HeadAnswerHasTheFieldsButNoBody) {
  Client client(port_);
  client.Send("HEAD /ping HTTP/1.1\r\nHost: x\r\n\r\n" + kPing);
  auto head = client.Read(5s, true);
  auto next = client.Read();
  ASSERT_TRUE(head && next);
  EXPECT_EQ(head->Field("Content-Length"), "18");
  // The raw answer has to stop at the blank line that ends its head. The ping sent right behind
  // the HEAD would expose body bytes that arrive later.
  EXPECT_EQ(head->raw.substr(head->raw.size() - 4), "\r\n\r\n");
  EXPECT_EQ(next->status, 200) << "a body after the HEAD answer would have been read as this answer";
}

TEST_F(ServerTest, ReadsAndDropsBodiesToKeepTheConnection) {
  Client client(port_);
  // The ping follows the 11 bytes of "hello world" with nothing between. Dropping one byte too few
  // or too many would spoil its request line, so the 200 proves the count exact.
  client.Send("POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world" + kPing);
  auto posted = client.Read();
  auto after = client.Read();
  ASSERT_TRUE(posted && after);
  EXPECT_EQ(posted->status, 404);
  EXPECT_EQ(after->status, 200);

  // Two chunks of 5 and 6 bytes, the second with an extension after its size, then the zero chunk
  // and the blank line. Whatever the server left unread of this framing would be taken as the
  // start of the next ping.
  client.Send("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n");
  auto chunked = client.Read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 404);
  EXPECT_FALSE(chunked->HasField("Connection"));
  client.Send(kPing);
  auto last = client.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200);
}

// Bodies the service does not read are dropped up to 16 MiB, keeping the connection.
constexpr std::size_t kDiscardLimit = 16 * 1024 * 1024;

// The server's end comes as a FIN, not a reset, and nothing follows the answer.
void ExpectCleanEnd(Client& client) {
  // Call this only after the answer has been read. poll also returns 1 for a reset, so recv makes
  // the distinction: 0 is a FIN, -1 an error such as a reset, 1 a stray byte. A failed assertion
  // here leaves only this helper, and the calling test goes on.
  pollfd p{client.Fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "no end";
  char byte;
  const ssize_t n = ::recv(client.Fd(), &byte, 1, 0);
  EXPECT_EQ(n, 0) << "not a clean end: " << (n < 0 ? std::strerror(errno) : "more bytes after the answer");
}

// Builds the head alone. The caller decides how much body follows, which may be less than the
// declared length or nothing at all.
std::string PostHead(std::size_t length) {
  return "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST_F(ServerTest, BodyAtTheDiscardLimitIsDroppedAndKeepsTheConnection) {
  Client client(port_);
  // The body is exactly 16777216 bytes, the largest that still keeps the connection. The ping
  // behind it is answered only if the whole body was dropped first.
  client.Send(PostHead(kDiscardLimit) + std::string(kDiscardLimit, 'b') + kPing);
  auto posted = client.Read(10s);
  auto after = client.Read();
  ASSERT_TRUE(posted && after);
  EXPECT_EQ(posted->status, 404);
  EXPECT_FALSE(posted->HasField("Connection"));
  EXPECT_EQ(after->status, 200);
}

// A larger body is answered at once; the server then shuts its side and reads what the
// client goes on sending, up to 16 MiB more, so the client gets the whole answer and a clean
// end, not a reset.
TEST_F(ServerTest, BodyOverTheDiscardLimitIsAnsweredAtOnceThenDrainedToAnEnd) {
  Client client(port_);
  // Only the head is sent, declaring 16777217 bytes. An answer now shows that the declared length
  // alone decides, before any of the body arrives.
  client.Send(PostHead(kDiscardLimit + 1));
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->Field("Connection"), "close");
  // One byte short of the declared length, so the body is never complete and the clean end cannot
  // depend on its last byte.
  const std::string body(kDiscardLimit, 'b');
  const std::size_t sent = SendUntilStalled(client, body, 0, 2s);
  EXPECT_EQ(sent, body.size()) << "the server stopped reading the body";
  ExpectCleanEnd(client);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWithoutWaitingForTheBody) {
  Client client(port_);
  client.Send("POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The first answer read must already be the final 404, with no interim 100 before it.
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->Field("Connection"), "close");
  // The declared body is read once it comes, then the connection ends cleanly.
  client.Send("hello");
  ExpectCleanEnd(client);
}

TEST_F(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  auto plain = Exchange(port_, "GET /ping HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(plain->Field("Connection"), "close");

  Client client(port_);
  client.Send("GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto kept = client.Read();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Field("Connection"), "keep-alive");
  // A second request on the same connection is the real proof of persistence, as the field alone
  // would only promise it.
  client.Send("GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(client.Read());
}

TEST_F(ServerTest, ClientAskingToCloseGetsTheAnswerThenTheClose) {
  Client client(port_);
  client.Send("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + kPing);
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Field("Connection"), "close");
  EXPECT_FALSE(client.Read(300ms)) << "the pipelined request after close must not be answered";
  EXPECT_TRUE(client.ClosedByPeer());
}

// Closing with unread input would reset the connection, so chirp waits for the client's end
// only when something unread may still be there.
TEST_F(ServerTest, ClientAskingToCloseIsLetGoAtOnceUnlessItSentMore) {
  Client quiet(port_);
  quiet.Send("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(quiet.Read());
  EXPECT_TRUE(quiet.ClosedByPeer());
  // The one remaining socket is the listener. ClosedByPeer shows only that the server ended its
  // sending side, so counting the descriptors chirp holds is what tells a released connection from
  // a half-closed one.
  EXPECT_TRUE(WaitForSocketCount(chirp_->Pid(), 1)) << "chirp waits for the end of a client that sent nothing more";

  Client talkative(port_);
  talkative.Send("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + kPing);
  ASSERT_TRUE(talkative.Read());
  EXPECT_TRUE(talkative.ClosedByPeer());
  // The pipelined ping is input chirp will not answer. The client has already seen the end of the
  // stream, yet the count must stay above one until the client shuts its own side.
  EXPECT_FALSE(WaitForSocketCount(chirp_->Pid(), 1, 300ms)) << "closed with unread input";
  talkative.ShutdownWrite();
  EXPECT_TRUE(WaitForSocketCount(chirp_->Pid(), 1)) << "the client's end was not taken";
}

TEST_F(ServerTest, HalfClosedClientStillGetsItsAnswers) {
  Client client(port_);
  client.Send(kPing + kPing);
  // The client's FIN comes right behind two complete requests. End of input must not discard
  // requests already received, and the connection closes only after both are answered.
  client.ShutdownWrite();
  auto first = client.Read();
  auto second = client.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->status, 200);
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(ServerTest, SemicolonInTheQueryIsServedWithAWarning) {
  auto answer = Exchange(port_, "GET /ping?a;b HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // Waits for a complete line before copying standard error. The match then covers the whole text,
  // so a second line would fail it too.
  ASSERT_TRUE(chirp_->WaitForStderr("\n"));
  std::string err = chirp_->Stderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: [^\n]*";"[^\n]*\n)"))) << err;
  EXPECT_NE(chirp_->Stdout().find("\"/ping?a;b\""), std::string::npos);
}

TEST_F(ServerTest, OptionsAsteriskIsAnsweredByTheServer) {
  auto answer = Exchange(port_, "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->Field("Content-Length"), "0");
  EXPECT_TRUE(answer->HasField("Date"));
  // The request gets a 200 but leaves no access line, unlike requests for a path.
  EXPECT_EQ(AccessLines(*chirp_), 0);
}

TEST_F(ServerTest, HeadJustInsideTheLimitIsServedAndOneByteMoreIs431) {
  // Checks the helper first: the boundary means something only if the built head is exactly as
  // long as asked.
  ASSERT_EQ(HeadOfSize(kHeadLimit).size(), kHeadLimit);
  auto inside = Exchange(port_, HeadOfSize(kHeadLimit));
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->status, 200);

  Client client(port_);
  client.Send(HeadOfSize(kHeadLimit + 1));
  auto over = client.Read();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(ServerTest, OneFieldOver64KiBIsServedAndTheServerLives) {
  Client client(port_);
  // 70000 does not fit in 16 bits: a length stored that way would wrap to 4464. The later ping
  // uses a new connection, to show the process itself survived.
  client.Send("GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  auto after = Exchange(port_, kPing);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(ServerTest, StalledClientDelaysNobody) {
  Client stalled(port_);
  // The head breaks off inside the name "Host", so the server must keep the fragment and join it
  // to the rest, while other connections get their answers in between.
  stalled.Send("GET /ping HTTP/1.1\r\nHo");
  for (int i = 0; i < 3; ++i) {
    auto answer = Exchange(port_, kPing);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  stalled.Send("st: x\r\n\r\n");
  auto late = stalled.Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
}

// After a busy turn a loop may wait for more completions before it wakes; that wait must end
// by itself, or the one request that follows a burst would sit unanswered.
TEST_F(ServerTest, ALoneRequestAfterABurstIsNotHeldBack) {
  constexpr int kClients = 48;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(port_));
  for (int burst = 0; burst < 3; ++burst) {
    // Every client sends before any answer is read, so that many requests are pending together and
    // the loops have busy turns.
    for (auto& client : clients) client->Send(kPing);
    for (auto& client : clients) {
      auto answer = client->Read();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
    }
  }
  for (int lone = 0; lone < 3; ++lone) {
    // Each lone request is answered before the next is sent, so no other traffic can wake the loop
    // on its behalf.
    clients[lone]->Send(kPing);
    auto answer = clients[lone]->Read(2s);
    ASSERT_TRUE(answer) << "request " << lone << " after the burst";
    EXPECT_EQ(answer->status, 200);
  }
}

TEST_F(ServerTest, ServesIpv6Loopback) {
  Client client(port_, true);
  ASSERT_TRUE(client.Connected());
  client.Send(kPing);
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// A restart binds the port as soon as the process before it has ended, while the kernel may
// still hold that process's listening socket a few milliseconds for its io_uring loops.
TEST(ServerListen, AChirpStartedAsTheOneBeforeItEndsServesOnItsPort) {
  int port = 0;
  auto before = StartChirpOnFreePort(port);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(port));
    // The answered ping shows that chirp has accepted the connection and is serving it. All four
    // stay open on the client side while the process is ended and its successor starts.
    held.back()->Send(kPing);
    ASSERT_TRUE(held.back()->Read());
  }
  kill(before->Pid(), SIGTERM);
  ASSERT_TRUE(before->Wait(5s));
  auto after = StartChirp(port);
  // No exit status yet means the new process is still running. Failing to bind would have ended
  // it, as the next test shows.
  EXPECT_FALSE(after->Wait(0ms)) << after->Stderr();
  auto answer = Exchange(port, kPing);
  ASSERT_TRUE(answer) << after->Stderr();
  EXPECT_EQ(answer->status, 200);
}

TEST(ServerListen, TwoProcessesNeverShareAPort) {
  int port = 0;
  auto first = StartChirpOnFreePort(port);
  ProcessOptions options{CHIRP_BINARY, {{"PORT", std::to_string(port)}, {"CHIRP_MODE", "debug"}}};
  Process second(options);
  // The second process must give up with status 1 within the wait. Were both sockets bound with
  // SO_REUSEPORT, the kernel would accept the second listener and split new connections between
  // the two processes.
  auto status = second.Wait(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(second.Stderr().find("bind: Address already in use"), std::string::npos) << second.Stderr();
}

}  // namespace
}  // namespace chirp::testing

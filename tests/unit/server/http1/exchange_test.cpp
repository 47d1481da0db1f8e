// The rows of lifecycle_rows.h against the exchange alone, without sockets: a driver plays
// the socket and follows the next steps the exchange gives, as each back end's connection
// does. It receives as epoll does (into the exchange's room, then a report that nothing is
// left) or as io_uring does (buffers of 4 KiB handed over, some of them while a send is
// under way, which the exchange must hold unparsed until the send is reported).
#include "server/http1/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "unit/server/lifecycle_rows.h"

namespace chirp::testing {
namespace {

using namespace lifecycle;
using Action = server::Next::Action;

enum class Receives { kIntoRoom, kRingBuffers };

// Plays the socket between a client and the exchange.
class Driver {
 public:
  explicit Driver(Receives receives) : receives_(receives) {}

  // Follows the exchange's steps until it waits on the client: for bytes, or for room
  // when the client does not read.
  void Run() {
    for (int step = 0; step < 1000000; ++step) {
      switch (next_.action) {
        case Action::kDrain:
          EXPECT_FALSE(shut_) << "shut twice";
          shut_ = true;
          next_ = {Action::kRead};
          break;
        case Action::kRead:
          if (!Receive()) return;
          break;
        case Action::kSend:
          if (!Send()) return;
          break;
        case Action::kWait:
          ADD_FAILURE() << "waits with no send under way";
          return;
        case Action::kClose:
          closed_ = true;
          return;
      }
    }
    ADD_FAILURE() << "the exchange never waits";
  }

  void ClientSends(std::string_view bytes) {
    // What was received goes once a piece, not once a receive: pieces of megabytes are
    // received a few kilobytes at a time.
    sent_.erase(0, received_);
    received_ = 0;
    sent_.append(bytes);
  }
  void ClientEnds() { client_ended_ = true; }
  // Room the client's socket has for answers it does not read; unlimited once it reads.
  void ClientReads(bool reads) { room_for_answers_ = reads ? SIZE_MAX : 64 * 1024; }

  const std::string& Answers() const { return answers_; }
  bool Shut() const { return shut_; }
  bool Closed() const { return closed_; }
  Action NextAction() const { return next_.action; }
  // After the client made room: the rest of a send that waited for it.
  void Resume() {
    if (next_.action == Action::kSend) next_ = exchange_.SendPending();
  }

 private:
  // False when there is nothing to receive.
  bool Receive() {
    if (Unread().empty() && !more_) {
      if (!client_ended_ || saw_end_) return false;
      saw_end_ = true;
      next_ = exchange_.OnPeerEnded();
      return true;
    }
    if (receives_ == Receives::kRingBuffers) {
      if (Unread().empty()) return false;
      next_ = Hand();
      return true;
    }
    const std::span<char> room = exchange_.ReadRoom();
    const std::size_t n = std::min(room.size(), Unread().size());
    std::memcpy(room.data(), Unread().data(), n);
    received_ += n;
    // A read that filled its room says the socket may hold more; the next one finds out.
    more_ = n == room.size();
    next_ = exchange_.OnReceived(n, more_);
    return true;
  }

  // One ring buffer's worth of what the client sent.
  server::Next Hand() {
    const std::size_t n = std::min<std::size_t>(4096, Unread().size());
    const std::string bytes(Unread().substr(0, n));
    received_ += n;
    return exchange_.OnReceived(bytes, n == 4096);
  }

  // False when the client's socket is full.
  bool Send() {
    if (receives_ == Receives::kRingBuffers && !Unread().empty()) {
      // The receive still armed brings bytes while the send is under way: they wait.
      const int before = served;
      const server::Next held = Hand();
      EXPECT_EQ(held.action, Action::kWait);
      EXPECT_EQ(served, before) << "parsed while a send was under way";
    }
    const std::size_t n = std::min(next_.bytes.size(), room_for_answers_ - std::min(room_for_answers_, answers_.size()));
    if (n == 0) return false;
    answers_.append(next_.bytes.substr(0, n));
    next_ = exchange_.OnSent(n);
    return true;
  }

  server::RequestPool pool_{CountingService()};
  server::InputMemory memory_;
  server::Exchange exchange_{pool_, memory_, web::Peer{}};
  Receives receives_;
  server::Next next_{Action::kRead};
  std::string_view Unread() const { return std::string_view(sent_).substr(received_); }

  std::string sent_;           // by the client; the first received_ bytes have been received
  std::size_t received_ = 0;
  std::string answers_;
  std::size_t room_for_answers_ = SIZE_MAX;
  bool more_ = false;  // the last read filled its room
  bool client_ended_ = false;
  bool saw_end_ = false;
  bool shut_ = false;
  bool closed_ = false;
};

class ExchangeTest : public ::testing::TestWithParam<std::tuple<Row, Receives>> {};

TEST_P(ExchangeTest, TellsItsDriverWhatTheRowSays) {
  const auto& [row, receives] = GetParam();
  Driver driver(receives);
  served = 0;
  driver.ClientReads(row.reads);
  for (const std::string& piece : row.Pieces()) {
    driver.ClientSends(piece);
    driver.Run();
  }
  if (row.ends) driver.ClientEnds();
  driver.Run();
  if (!row.reads) {
    if (row.statuses.size() > 1000) {
      EXPECT_EQ(driver.NextAction(), Action::kSend) << "a send waits for room";
      EXPECT_LT(served, static_cast<int>(row.statuses.size())) << "answered all before the client read any";
    }
    driver.ClientReads(true);
    driver.Resume();
    driver.Run();
  }
  EXPECT_EQ(Statuses(driver.Answers()), row.statuses);
  EXPECT_EQ(served, ServedOf(row.statuses));

  switch (row.end) {
    case End::kStaysOpen: {
      EXPECT_EQ(driver.NextAction(), Action::kRead);
      EXPECT_FALSE(driver.Shut());
      const std::size_t before = driver.Answers().size();
      driver.ClientSends(kPing);
      driver.Run();
      EXPECT_EQ(Statuses(std::string_view(driver.Answers()).substr(before)), std::vector<int>{200});
      break;
    }
    case End::kCloses:
      EXPECT_TRUE(driver.Closed());
      EXPECT_FALSE(driver.Shut()) << "drained though nothing was left to read";
      break;
    case End::kDrainsUntilTheClientEnds:
      EXPECT_TRUE(driver.Shut());
      EXPECT_TRUE(driver.Closed());
      break;
    case End::kDrainsThenCloses: {
      EXPECT_TRUE(driver.Shut());
      EXPECT_FALSE(driver.Closed());
      const std::size_t before = driver.Answers().size();
      driver.ClientSends(Repeat(kPing, 100));
      driver.Run();
      EXPECT_EQ(driver.Answers().size(), before) << "answered while draining";
      EXPECT_FALSE(driver.Closed());
      driver.ClientSends(std::string(kLimit, 'x'));
      driver.Run();
      EXPECT_TRUE(driver.Closed()) << "drains past the limit";
      break;
    }
    case End::kDrainsTheDeclaredBody:
      EXPECT_TRUE(driver.Shut());
      driver.ClientSends(std::string(row.declared - 1, 'b'));
      driver.Run();
      EXPECT_FALSE(driver.Closed()) << "closed before the declared body had come";
      driver.ClientSends("b");
      driver.Run();
      EXPECT_TRUE(driver.Closed()) << "drains past the declared body";
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ExchangeTest,
                         ::testing::Combine(::testing::ValuesIn(Rows()),
                                            ::testing::Values(Receives::kIntoRoom, Receives::kRingBuffers)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Receives::kIntoRoom ? "_IntoRoom" : "_RingBuffers");
                         });

}  // namespace
}  // namespace chirp::testing

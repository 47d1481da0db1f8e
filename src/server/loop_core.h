// What an event loop does the same way whichever back end runs it. A back end's loop holds
// one core, and the core runs each of its turns (Turn), in one order:
//   1. hand over and wait: what the loop queued goes to the kernel, after the lines it held
//      are written, and the loop waits for events, at most as long as WaitLimit says;
//   2. begin: a count of shed connections that is due is written;
//   3. dispatch the events the wait brought;
//   4. serve the streams (StreamQueue), in the back end's unit and budget;
//   5. deliver the sheds: the exchanges the input memory shed while another was at work are
//      told, after the whole batch of events in which they were shed (one closed meanwhile
//      might have had an event later in it);
//   6. send: the answers a back end holds for a send pass of its own go out, after the lines
//      held so far are written (a back end whose sends go with its submission has none);
//   7. end: the connections retired during the turn are destroyed.
// A back end supplies only how it waits, receives, sends and submits; its connections are
// drivers of their exchanges. The core keeps besides:
//   - the request pool and the input memory its connections' exchanges draw on, and the
//     memory budget's count of its connection objects: a connection the budget has no room
//     for is refused at Open when neither shedding the largest grown input nor closing the
//     connection holding the most unsent answers can make room;
//   - the connections and the one rule for their end: Settle, run by the core after every
//     step of a driver (an event, a stream's turn, a shed, a send, a start), retires one that
//     reports itself Finished(), and the retired ones are destroyed together at the end of
//     the turn, so nothing later in the same turn meets a destroyed connection;
//   - the access-line rule: whatever hands answer bytes to the kernel runs inside HandOver,
//     which writes the turn's held lines first, so a line always precedes its answer;
//   - the end of serving: Ended() once the serving end's descriptor, which the back end
//     watches, is readable, or once the loop itself failed.
//
// `Back`, the back end's loop, provides to Turn (privately, the core its friend):
//   bool SubmitAndWait(std::optional<std::chrono::nanoseconds> limit): hands over what is
//     queued and waits at most `limit` (nothing: without limit) for events; false when the
//     loop cannot go on, once it has called Fail;
//   std::optional<std::chrono::nanoseconds> WaitLimit(): its own limit on a wait;
//   std::size_t Dispatch(Settle& settle): handles the events the wait brought, calling
//     settle(connection) after each step of a connection; the number handled;
//   std::size_t ServeStream(Connection&): a stream's turn in the pass; what it used of
//     kStreamPassBudget, the pass's budget in the back end's unit;
//   bool HasQueuedSends(), std::size_t SendPass(Settle& settle): its send pass, run while it
//     has sends queued, calling settle(connection) after each; the connections that sent.
// `Connection` provides:
//   Connection(Back&, int fd, const web::Peer&) and Start(), which begins serving it;
//   bool Finished() const: closed, and nothing of it left with the kernel;
//   void ServeShed(): tells its exchange of a shed, if it still waits to be told;
//   static Connection& Of(Exchange&): the connection whose exchange that is;
//   a base hook for ConnectionSet and the member hook `Member` for the stream queue.
// No per-request call goes through anything but a template: the core adds no indirection.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "console/stream.h"
#include "server/connection_set.h"
#include "server/http1/exchange.h"
#include "server/http1/input_memory.h"
#include "server/http1/request_pool.h"
#include "server/http1/shed_notice.h"
#include "server/serving_end.h"
#include "server/stream_queue.h"
#include "web/http_service.h"
#include "web/peer.h"

namespace chirp::server {

template <class Connection, class Hook, Hook Connection::*Member>
class LoopCore {
 public:
  // What a connection object costs the memory budget while it exists.
  static constexpr std::size_t kConnectionCost = sizeof(Connection);

  explicit LoopCore(const web::HttpService& service) : pool_(service) {}
  LoopCore(const LoopCore&) = delete;
  LoopCore& operator=(const LoopCore&) = delete;
  ~LoopCore() { pool_.Budget().Give(connections_.Live() * kConnectionCost); }

  RequestPool& Pool() { return pool_; }
  InputMemory& Memory() { return memory_; }

  // Serves a connected socket until it closes; the loop owns the socket from here on.
  // Without room in the memory budget for the connection and the room its first request is
  // read into (which its exchange counts from its start), the largest holders of grown input are shed for it; with none, it is refused:
  // closed at once, and counted in the refusal notice.
  template <class Back>
  void Open(Back& back, int fd, const web::Peer& peer) {
    if (!HasRoomForAConnection() && !MakeRoomForAConnection()) {
      ::close(fd);
      ReportRefused(pool_.Budget().Bound());
      return;
    }
    auto* connection = new (std::nothrow) Connection(back, fd, peer);
    if (connection == nullptr) {
      // No memory for it after all: as if the budget had no room.
      ::close(fd);
      ReportRefused(pool_.Budget().Bound());
      return;
    }
    pool_.Budget().Take(kConnectionCost);
    connections_.Adopt(*connection);
    connection->Start();
    Settle(*connection);
    // The room its next request needs is in the budget before the next connection asks.
    pool_.Flush();
  }
  std::size_t OpenConnections() const { return connections_.Open(); }
  // Sheds or closes for a new connection (InputMemory::MakeRoom); false when that cannot make
  // room, or cannot list the one it shed for its driver to be told (which then writes its 503
  // at its next event).
  bool MakeRoomForAConnection() {
    try {
      return memory_.MakeRoom(kConnectionCost + RequestPool::kRequestCost, [](Exchange& shed) { shed.Shed(); },
                              [](Exchange& close) { close.CloseForRoom(); });
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  // Room in the budget for a new connection and the buffer its first request is read into,
  // once this loop's pool has given up what it keeps, if need be.
  bool HasRoomForAConnection() {
    constexpr std::size_t kNeeded = kConnectionCost + RequestPool::kRequestCost;
    if (pool_.Budget().HasRoom(kNeeded)) return true;
    pool_.DropKept();
    return pool_.Budget().HasRoom(kNeeded);
  }

  // Queues a stream for a later pass (StreamQueue::Push).
  void QueueStream(Connection& connection, bool fresh) { streams_.Push(connection, fresh); }
  bool StreamsWaiting() const { return !streams_.Empty(); }
  std::size_t QueuedStreams() const { return streams_.Size(); }

  // One turn of `back`'s loop, in the order above. With `wait` it may wait as long as its
  // limits allow (a running loop), else it takes only what is ready (a test's step). The
  // events, stream turns and sends it served.
  template <class Back>
  std::size_t Turn(Back& back, bool wait) {
    const std::optional<std::chrono::nanoseconds> limit =
        wait ? WaitLimit(back.WaitLimit()) : std::chrono::nanoseconds::zero();
    if (!HandOver([&] { return back.SubmitAndWait(limit); })) return 0;
    WriteDueShedNotice();
    auto settle = [this](Connection& connection) { Settle(connection); };
    std::size_t done = back.Dispatch(settle);
    if (!streams_.Empty()) {
      done += streams_.Pass(Back::kStreamPassBudget, [&](Connection& connection) {
        const std::size_t used = back.ServeStream(connection);
        Settle(connection);
        return used;
      });
    }
    DeliverShed();
    // A send that finishes an answer may have the exchange answer more of the input it holds,
    // and those lines are written only now: that connection is queued again, for a pass of
    // its own after them.
    while (back.HasQueuedSends()) done += HandOver([&] { return back.SendPass(settle); });
    // The answers this turn held for clients that do not read are in the total now; past the
    // bound, those holding the most go, before the turn's retired connections do.
    pool_.Flush();
    if (memory_.CloseOverBound([](Exchange& close) { close.CloseForRoom(); }) != 0) {
      DeliverShed();
      while (back.HasQueuedSends()) done += HandOver([&] { return back.SendPass(settle); });
    }
    pool_.Budget().Give(connections_.DestroyRetired() * kConnectionCost);
    pool_.Flush();
    // What the pool keeps goes first when memory is short, on every loop at its next turn.
    if (!pool_.Budget().HasRoom(kConnectionCost + RequestPool::kRequestCost)) pool_.DropKept();
    return done;
  }

  // Runs `hand_over`, which gives answer bytes to the kernel, after the lines held this turn
  // are written. What it returns.
  template <class HandOverBytes>
  static decltype(auto) HandOver(HandOverBytes&& hand_over) {
    console::OutputBatch::Flush();
    return hand_over();
  }

  // How long the loop may wait for events: its own limit (nothing: without limit), cut short
  // while a count of shed connections is pending, so that it is written when due though no
  // event comes.
  static std::optional<std::chrono::nanoseconds> WaitLimit(std::optional<std::chrono::nanoseconds> own) {
    const auto due = ShedNoticeDue();
    if (!due) return own;
    return LimitWait(std::chrono::steady_clock::now(), due, own);
  }

  // Serving ends for this loop when `end` says so (OnEnd) or the loop fails (Fail).
  void ServeUntil(ServingEnd& end) { end_ = &end; }
  // The serving end's descriptor is readable.
  void OnEnd() { ended_ = true; }
  // The loop cannot go on: serving ends, with this error for every loop.
  void Fail(base::ErrorPtr error) {
    if (end_ != nullptr) end_->End(std::move(error));
    ended_ = true;
  }
  bool Ended() const { return ended_; }

 private:
  // After a step of `connection`'s driver: a connection that has finished leaves the stream
  // queue and is retired. Any number of times.
  void Settle(Connection& connection) {
    if (!connection.Finished()) return;
    if ((connection.*Member).is_linked()) (connection.*Member).unlink();
    connections_.Retire(connection);
  }

  // Tells the drivers of the exchanges shed while another was at work; what they do next may
  // shed more, who are told in the same call.
  void DeliverShed() {
    while (memory_.HasShed()) {
      memory_.TakeShed(delivering_);
      for (Exchange* exchange : delivering_) {
        Connection& connection = Connection::Of(*exchange);
        connection.ServeShed();
        Settle(connection);
      }
      delivering_.clear();
    }
  }

  RequestPool pool_;
  InputMemory memory_;
  ServingEnd* end_ = nullptr;
  bool ended_ = false;
  // The shed exchanges being told, a vector kept so that a turn that sheds does not allocate.
  std::vector<Exchange*> delivering_;
  StreamQueue<Connection, Hook, Member> streams_;
  // Last, so the connections still open at the end give their buffers back to the pool and
  // the input memory while they still exist.
  ConnectionSet<Connection> connections_;
};

}  // namespace chirp::server

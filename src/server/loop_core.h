// What an event loop does the same way whichever back end runs it. A back end's loop holds
// one core and supplies only how it waits, receives, sends and submits; its connections are
// drivers of their exchanges. The core keeps:
//   - the request pool and the input memory its connections' exchanges draw on;
//   - the connections and the one rule for their end: Settle, called after every step of a
//     driver, retires one that reports itself Finished(), and the retired ones are destroyed
//     together at EndTurn, so nothing later in the same turn meets a destroyed connection;
//   - the order of the streams (StreamQueue), in the back end's unit and budget;
//   - the delivery of 503s to connections shed while another was at work: the input memory
//     queues their exchanges, and DeliverShed tells their drivers, after the batch of events
//     in which they were shed (one closed meanwhile might have had an event later in it);
//   - the access-line rule: whatever hands answer bytes to the kernel runs inside HandOver,
//     which writes the turn's held lines first, so a line always precedes its answer;
//   - the end of serving: Ended() once the serving end's descriptor, which the back end
//     watches, is readable, or once the loop itself failed.
//
// `Connection` provides:
//   Connection(Back&, int fd, const web::Peer&), Back being its back end's loop, and
//   Start(), which begins serving it;
//   bool Finished() const: closed, and nothing of it left with the kernel;
//   void ServeShed(): tells its exchange of a shed, if it still waits to be told;
//   static Connection& Of(Exchange&): the connection whose exchange that is;
//   a base hook for ConnectionSet and the member hook `Member` for the stream queue.
// No per-request call goes through anything but a template: the core adds no indirection.
#pragma once

#include <chrono>
#include <cstddef>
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
  explicit LoopCore(const web::HttpService& service) : pool_(service) {}
  LoopCore(const LoopCore&) = delete;
  LoopCore& operator=(const LoopCore&) = delete;

  RequestPool& Pool() { return pool_; }
  InputMemory& Memory() { return memory_; }

  // Serves a connected socket until it closes; the loop owns the socket from here on.
  template <class Back>
  void Open(Back& back, int fd, const web::Peer& peer) {
    auto* connection = new Connection(back, fd, peer);
    connections_.Adopt(*connection);
    connection->Start();
    Settle(*connection);
  }
  // After a step of `connection`'s driver: a connection that has finished leaves the stream
  // queue and is retired. Any number of times.
  void Settle(Connection& connection) {
    if (!connection.Finished()) return;
    if ((connection.*Member).is_linked()) (connection.*Member).unlink();
    connections_.Retire(connection);
  }
  std::size_t OpenConnections() const { return connections_.Open(); }

  // Queues a stream for a later pass (StreamQueue::Push).
  void QueueStream(Connection& connection, bool fresh) { streams_.Push(connection, fresh); }
  bool StreamsWaiting() const { return !streams_.Empty(); }
  std::size_t QueuedStreams() const { return streams_.Size(); }
  // The turn's pass over the streams: `serve(connection)` returns the units it used of
  // `budget`. The number served.
  template <class Serve>
  std::size_t ServeStreams(std::size_t budget, Serve&& serve) {
    return streams_.Pass(budget, [&](Connection& connection) {
      const std::size_t used = serve(connection);
      Settle(connection);
      return used;
    });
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

  // Runs `hand_over`, which gives answer bytes to the kernel, after the lines held this turn
  // are written. What it returns.
  template <class HandOverBytes>
  static decltype(auto) HandOver(HandOverBytes&& hand_over) {
    console::OutputBatch::Flush();
    return hand_over();
  }

  // Once the wait is over: a count of shed connections that is due is written.
  static void WriteShedNoticeIfDue() { WriteDueShedNotice(); }
  // How long the loop may wait for events: its own limit (nothing: without limit), cut short
  // while a count of shed connections is pending, so that it is written when due though no
  // event comes.
  static std::optional<std::chrono::nanoseconds> WaitLimit(std::optional<std::chrono::nanoseconds> own) {
    const auto due = ShedNoticeDue();
    if (!due) return own;
    return LimitWait(std::chrono::steady_clock::now(), due, own);
  }
  // Once the turn is done with its connections.
  void EndTurn() { connections_.DestroyRetired(); }

  // Serving ends for this loop when `end` says so (OnEnd) or the loop fails (Fail).
  void ServeUntil(ServingEnd& end) { end_ = &end; }
  // The serving end's descriptor is readable, or a test stops the loop.
  void OnEnd() { ended_ = true; }
  // The loop cannot go on: serving ends, with this error for every loop.
  void Fail(base::ErrorPtr error) {
    if (end_ != nullptr) end_->End(std::move(error));
    ended_ = true;
  }
  bool Ended() const { return ended_; }

 private:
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

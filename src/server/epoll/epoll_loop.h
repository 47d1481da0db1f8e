// One event loop of the readiness (epoll) back end: a thread waiting on its readiness set,
// and the loop core (loop_core.h) that runs its turns and keeps its connections, their
// recycled per-request state and buffers, the streams, the shed connections to tell and the
// end of serving.
// Touched only from its own thread, so none of it is locked.
//
// A turn takes a batch of readiness and reads and answers each ready connection, holding
// its answers; reads on the streams, the connections left with input unread, within the
// turn's budget for them; writes the turn's access lines in one write; and only then sends
// the held answers. So a line is written before any byte of its answer goes out and before
// the loop waits again. A turn reads no socket after its send pass: a connection whose
// socket may hold more is read on next turn, which then does not wait. However much the
// streams hold, a turn reads at most kStreamBudgetBytes of it, so a new connection's request is
// answered within a turn or two of its arrival.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include <boost/intrusive/list.hpp>

#include "base/error.h"
#include "server/epoll/epoll_acceptor.h"
#include "server/epoll/epoll_connection.h"
#include "server/epoll/readiness.h"
#include "server/loop_core.h"
#include "web/http_service.h"
#include "web/peer.h"

namespace chirp::server {

class AcceptBackoff;
class ServingEnd;

// What one turn reads of the streams, all together, at most.
inline constexpr std::size_t kStreamBudgetBytes = 16 * kTurnQuotaBytes;

class EpollLoop {
 public:
  using Core = LoopCore<EpollConnection, EpollConnection::TurnHook, &EpollConnection::turn_hook>;

  explicit EpollLoop(const web::HttpService& service);
  ~EpollLoop();

  // What the loop shares with the other back end: its connections reach it through this.
  Core& core() { return core_; }
  Readiness& Ready() { return readiness_; }

  // Accepts connections from the listening socket for this loop until `end` says serving
  // has ended; a failure that ends serving is passed to `end`. The error of a failed start.
  base::ErrorPtr AcceptFrom(int listener, AcceptBackoff& backoff, ServingEnd& end);
  // Runs until serving ends.
  void Run();
  // One turn that does not wait: for tests that drive the loop. How much it did.
  std::size_t Poll();
  // Turns taken so far.
  std::size_t Turns() const { return turns_; }

  // Serves a connected non-blocking stream socket until it closes; the loop owns the
  // socket from here on. Call on the loop's thread.
  void Open(int fd, const web::Peer& peer) { core_.Open(*this, fd, peer); }
  std::size_t OpenConnections() const { return core_.OpenConnections(); }

  // Queues the connection, which holds answers, for this turn's send pass.
  void QueueSend(EpollConnection& connection);

 private:
  friend Core;
  using TurnList = boost::intrusive::list<
      EpollConnection, boost::intrusive::member_hook<EpollConnection, EpollConnection::TurnHook, &EpollConnection::turn_hook>,
      boost::intrusive::constant_time_size<false>>;

  // Stops the loop when serving has ended.
  class EndWatcher final : public ReadinessWatcher {
   public:
    explicit EndWatcher(Core& core) : core_(core) {}
    EpollConnection* OnReady(std::uint32_t) override {
      core_.OnEnd();
      return nullptr;
    }

   private:
    Core& core_;
  };

  // The loop core's turn (loop_core.h): how this back end waits, reads and sends.
  static constexpr std::size_t kStreamPassBudget = kStreamBudgetBytes;
  // Nothing is handed over before the wait: the turn's answers went in its send pass.
  bool SubmitAndWait(std::optional<std::chrono::nanoseconds> limit);
  // A turn that left input unread does not wait: it takes what else is ready and reads on.
  std::optional<std::chrono::nanoseconds> WaitLimit() const;
  template <class Settle>
  std::size_t Dispatch(Settle& settle) {
    for (const epoll_event& event : batch_) {
      if (EpollConnection* connection = Readiness::Report(event)) settle(*connection);
    }
    if (acceptor_) acceptor_->ResumeIfDue();
    return batch_.size();
  }
  std::size_t ServeStream(EpollConnection& connection) { return connection.ReadQueued(); }
  bool HasQueuedSends() const { return !sending_.empty(); }
  template <class Settle>
  std::size_t SendPass(Settle& settle) {
    std::size_t sent = 0;
    TurnList pass;
    pass.swap(sending_);
    while (!pass.empty()) {
      EpollConnection& connection = pass.front();
      pass.pop_front();
      connection.SendQueued();
      settle(connection);
      ++sent;
    }
    return sent;
  }

  Readiness readiness_;
  std::unique_ptr<EpollAcceptor> acceptor_;
  std::size_t turns_ = 0;
  // What the last wait brought, in the readiness set's own array.
  std::span<const epoll_event> batch_;
  // Connections in this turn's send pass; a connection is in it or in the stream queue, in
  // one at most.
  TurnList sending_;
  // After the readiness set and the list, so the connections it holds, destroyed first,
  // leave them while they exist.
  Core core_;
  EndWatcher end_watcher_{core_};
};

}  // namespace chirp::server

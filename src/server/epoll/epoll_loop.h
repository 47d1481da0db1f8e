// One event loop of the readiness (epoll) back end: a thread waiting on its readiness set,
// and the loop core (loop_core.h) that keeps its connections, their recycled per-request
// state and buffers, the streams, the shed connections to tell and the end of serving.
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

#include <cstddef>
#include <memory>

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
  RequestPool& Pool() { return core_.Pool(); }
  InputMemory& Memory() { return core_.Memory(); }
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
  // Ends Run after the current turn.
  void Stop() { core_.OnEnd(); }

  // Serves a connected non-blocking stream socket until it closes; the loop owns the
  // socket from here on. Call on the loop's thread.
  void Open(int fd, const web::Peer& peer) { core_.Open(*this, fd, peer); }
  std::size_t OpenConnections() const { return core_.OpenConnections(); }

  // Queues the connection, which holds answers, for this turn's send pass.
  void QueueSend(EpollConnection& connection);
  // Queues the connection, whose socket may hold input this turn left unread, for the pass
  // over streams: this turn's if it has not passed it yet, else next turn's.
  void QueueRead(EpollConnection& connection) { core_.QueueStream(connection, false); }

 private:
  using TurnList = boost::intrusive::list<
      EpollConnection, boost::intrusive::member_hook<EpollConnection, EpollConnection::TurnHook, &EpollConnection::turn_hook>,
      boost::intrusive::constant_time_size<false>>;

  // Stops the loop when serving has ended.
  class EndWatcher final : public ReadinessWatcher {
   public:
    explicit EndWatcher(Core& core) : core_(core) {}
    void OnReady(std::uint32_t) override { core_.OnEnd(); }

   private:
    Core& core_;
  };

  std::size_t Turn(int timeout_ms);
  // The send pass: sends what the queued connections hold, after the turn's lines are written.
  std::size_t SendPass();

  Readiness readiness_;
  std::unique_ptr<EpollAcceptor> acceptor_;
  std::size_t turns_ = 0;
  // Connections in this turn's send pass; a connection is in it or in the stream queue, in
  // one at most.
  TurnList sending_;
  // After the readiness set and the list, so the connections it holds, destroyed first,
  // leave them while they exist.
  Core core_;
  EndWatcher end_watcher_{core_};
};

}  // namespace chirp::server

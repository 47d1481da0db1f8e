// One event loop of the readiness (epoll) back end: a thread waiting on its readiness set,
// the connections it serves, and their recycled per-request state, input and output
// buffers. Touched only from its own thread, so none of it is locked.
//
// A turn takes a batch of readiness and reads and answers each ready connection, holding
// its answers; reads on the streams, the connections left with input unread, within the
// turn's budget for them; writes the turn's access lines in one write; and only then sends
// the held answers. So a line is written before any byte of its answer goes out and before
// the loop waits again. A turn reads no socket after its send pass: a connection whose
// socket may hold more is read on next turn, which then does not wait. However much the
// streams hold, a turn reads at most kStreamBudget of it, so a new connection's request is
// answered within a turn or two of its arrival.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/intrusive/list.hpp>

#include "base/error.h"
#include "server/epoll/epoll_acceptor.h"
#include "server/epoll/epoll_connection.h"
#include "server/epoll/readiness.h"
#include "server/connection_set.h"
#include "server/http1/input_memory.h"
#include "server/http1/request_pool.h"
#include "server/stream_queue.h"
#include "web/http_service.h"
#include "web/peer.h"

namespace chirp::server {

class AcceptBackoff;
class ServingEnd;

// What one turn reads of the streams, all together, at most.
inline constexpr std::size_t kStreamBudget = 16 * kTurnQuota;

class EpollLoop {
 public:
  explicit EpollLoop(const web::HttpService& service);
  ~EpollLoop();

  RequestPool& Pool() { return pool_; }
  InputMemory& Memory() { return memory_; }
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
  void Stop() { stopped_ = true; }

  // Serves a connected non-blocking stream socket until it closes; the loop owns the
  // socket from here on. Call on the loop's thread.
  void Open(int fd, const web::Peer& peer);
  // Called by a connection that has closed its socket: it leaves the turn's lists, and is
  // destroyed once the turn is done.
  void Retire(EpollConnection& connection);
  std::size_t OpenConnections() const { return connections_.Open(); }

  // The connection holds answers for this turn's send pass.
  void HoldSend(EpollConnection& connection);
  // The connection's socket may hold input this turn left unread: read in the pass over
  // streams, this turn's if it has not passed it yet, else next turn's.
  void HoldContinue(EpollConnection& connection);

 private:
  using TurnList = boost::intrusive::list<
      EpollConnection, boost::intrusive::member_hook<EpollConnection, EpollConnection::TurnHook, &EpollConnection::turn_hook>,
      boost::intrusive::constant_time_size<false>>;

  std::size_t Turn(int timeout_ms);

  RequestPool pool_;
  InputMemory memory_;
  Readiness readiness_;
  std::unique_ptr<EpollAcceptor> acceptor_;
  bool stopped_ = false;
  std::size_t turns_ = 0;
  // Connections in this turn's send pass, and those to read on in a later turn's pass over
  // streams; a connection is in one of them at most.
  TurnList sending_;
  StreamQueue<EpollConnection, EpollConnection::TurnHook, &EpollConnection::turn_hook> streams_;
  // Last, so the connections still open at the end give their buffers back to the pool and
  // the input memory while they still exist.
  ConnectionSet<EpollConnection> connections_;
};

}  // namespace chirp::server

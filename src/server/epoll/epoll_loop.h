// One event loop of the readiness (epoll) back end: an io_context run by a single thread, the
// connections it serves, and their recycled per-request state, input and output buffers.
// Touched only from its own thread, so none of it is locked.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/intrusive/list.hpp>

#include "base/error.h"
#include "server/epoll/epoll_acceptor.h"
#include "server/epoll/epoll_connection.h"
#include "server/epoll/readiness.h"
#include "server/http1/recycler.h"
#include "web/http_service.h"
#include "web/peer.h"

namespace chirp::server {

class AcceptBackoff;
class ServingEnd;

class EpollLoop {
 public:
  explicit EpollLoop(const web::HttpService& service);
  ~EpollLoop();

  boost::asio::io_context& Io() { return io_; }
  Recycler& Store() { return store_; }
  Readiness& Ready() { return readiness_; }

  // Accepts connections from the listening socket for this loop until `end` says serving
  // has ended; a failure that ends serving is passed to `end`. The error of a failed start.
  base::ErrorPtr AcceptFrom(int listener, AcceptBackoff& backoff, ServingEnd& end);
  // Runs until serving ends.
  void Run() { io_.run(); }

  // Serves a connected non-blocking stream socket until it closes; the loop owns the
  // socket from here on. Call on the loop's thread.
  void Open(int fd, const web::Peer& peer);
  // Called by a connection that has closed its socket: it is destroyed here.
  void Forget(EpollConnection& connection);
  std::size_t OpenConnections() const { return connections_.size(); }
  // The recycler shed connections while another was at work: their 503s go out once the
  // batch of readiness at hand is done, since a connection closed now may still have an
  // event later in that batch.
  void ServeShedSoon();
  // The connection took its quota of input for this turn and has more: it goes on in a
  // later turn, after readiness has been looked at again.
  void ContinueLater(EpollConnection& connection);

 private:
  Recycler store_;
  boost::asio::io_context io_;
  Readiness readiness_;
  std::unique_ptr<EpollAcceptor> acceptor_;
  bool shed_posted_ = false;
  // Connections that go on next turn, and the list of the turn under way (kept for its room).
  std::vector<EpollConnection*> later_;
  std::vector<EpollConnection*> this_turn_;
  bool later_posted_ = false;
  // Last, so the connections still open at the end give their buffers back to the store
  // while it still exists.
  boost::intrusive::list<EpollConnection, boost::intrusive::constant_time_size<true>> connections_;
};

}  // namespace chirp::server

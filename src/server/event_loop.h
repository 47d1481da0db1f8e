// One event loop of the readiness (epoll) back end: an io_context run by a single thread, the
// connections it serves, and their recycled per-request state, input and output buffers.
// Touched only from its own thread, so none of it is locked.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>

#include "server/connection.h"
#include "server/readiness.h"
#include "server/recycler.h"
#include "web/http_service.h"

namespace chirp::server {

class EventLoop {
 public:
  explicit EventLoop(const web::HttpService& service);
  ~EventLoop();

  boost::asio::io_context& Io() { return io_; }
  Recycler& Store() { return store_; }
  Readiness& Ready() { return readiness_; }

  // Serves a connected non-blocking stream socket until it closes; the loop owns the
  // socket from here on. Call on the loop's thread.
  void Open(int fd, const boost::asio::ip::tcp::endpoint& peer);
  // Called by a connection that has closed its socket: it is destroyed here.
  void Forget(Connection& connection);
  std::size_t OpenConnections() const { return connections_.size(); }

 private:
  Recycler store_;
  boost::asio::io_context io_;
  Readiness readiness_;
  // Last, so the connections still open at the end give their buffers back to the store
  // while it still exists.
  boost::intrusive::list<Connection, boost::intrusive::constant_time_size<true>> connections_;
};

}  // namespace chirp::server

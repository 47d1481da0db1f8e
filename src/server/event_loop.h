// One event loop: an io_context run by a single thread, the connections it serves, and their
// recycled per-request state, input and output buffers. Touched only from its own thread,
// so none of it is locked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>

#include "server/connection.h"
#include "server/held_answer.h"
#include "server/input_buffer.h"
#include "server/readiness.h"
#include "server/request_reader.h"
#include "web/http_service.h"
#include "web/request.h"
#include "web/request_context.h"

namespace chirp::server {

// Everything one request in flight needs, kept for the next request when it is done.
struct RequestSlot {
  explicit RequestSlot(const web::HttpService& service) : context(service) {}

  Arena arena;  // the parsed head's storage; declared first, so it outlives the reader
  web::Request request;
  std::optional<RequestReader> reader;
  web::RequestContext context;
  HeldAnswer answer;
};

class EventLoop {
 public:
  explicit EventLoop(const web::HttpService& service);
  ~EventLoop();

  boost::asio::io_context& Io() { return io_; }
  const web::HttpService& Service() const { return service_; }
  Readiness& Ready() { return readiness_; }

  // Serves a connected non-blocking stream socket until it closes; the loop owns the
  // socket from here on. Call on the loop's thread.
  void Open(int fd, const boost::asio::ip::tcp::endpoint& peer);
  // Called by a connection that has closed its socket: it is destroyed here.
  void Forget(Connection& connection);
  std::size_t OpenConnections() const { return connections_.size(); }

  RequestSlot* AcquireSlot();
  void Release(RequestSlot* slot);
  InputBuffer* AcquireInput();
  void Release(InputBuffer* buffer);
  std::string* AcquireOutput();
  void Release(std::string* output);

 private:
  const web::HttpService& service_;
  std::vector<std::unique_ptr<RequestSlot>> free_slots_;
  std::vector<std::unique_ptr<InputBuffer>> free_inputs_;
  std::vector<std::unique_ptr<std::string>> free_outputs_;
  boost::asio::io_context io_;
  Readiness readiness_;
  // Last, so the connections still open at the end give their buffers back to the free
  // lists above while those still exist.
  boost::intrusive::list<Connection, boost::intrusive::constant_time_size<true>> connections_;
};

}  // namespace chirp::server

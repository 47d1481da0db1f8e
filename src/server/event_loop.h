// One event loop: an io_context run by a single thread, and the recycled per-request
// state, input and output buffers of the connections it serves. Touched only from its
// own thread, so none of it is locked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "server/held_answer.h"
#include "server/input_buffer.h"
#include "server/request_mapping.h"
#include "web/http_service.h"
#include "web/request.h"
#include "web/request_context.h"

namespace chirp::server {

// Everything one request in flight needs, kept for the next request when it is done.
struct RequestSlot {
  explicit RequestSlot(const web::HttpService& service) : context(service) {}

  Arena arena;  // the parsed head's storage; declared first, so it outlives the parser
  std::optional<RequestParser> parser;
  bool mapped = false;
  std::size_t head_size = 0;  // bytes of the head taken by the parser so far
  web::Request request;
  web::RequestContext context;
  HeldAnswer answer;
  std::string remote_address;
};

class EventLoop {
 public:
  explicit EventLoop(const web::HttpService& service) : service_(service), io_(1) {}

  boost::asio::io_context& Io() { return io_; }
  const web::HttpService& Service() const { return service_; }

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
  // Last, so it is destroyed first: connections still pending give their buffers back to
  // the free lists above while those still exist.
  boost::asio::io_context io_;
};

}  // namespace chirp::server

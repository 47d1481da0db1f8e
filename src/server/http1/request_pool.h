// One event loop's recycled request state and buffers, whichever back end drives the loop:
// the slots that hold a request in flight, the output buffers answers are framed into, and
// input buffers of the standard size. It decides nothing about memory; a buffer grown past
// the standard size is the input memory's (input_memory.h) until it is shrunk back. Touched
// only from the loop's own thread, so none of it is locked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/http1/arena.h"
#include "server/http1/held_answer.h"
#include "server/http1/input_buffer.h"
#include "server/http1/request_reader.h"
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

class RequestPool {
 public:
  explicit RequestPool(const web::HttpService& service) : service_(service) {}
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // The service the loop's requests are handed to.
  const web::HttpService& Service() const { return service_; }

  RequestSlot* AcquireSlot();
  void Release(RequestSlot* slot);
  // A standard input buffer; one given back must be of the standard size again.
  InputBuffer* AcquireInput();
  void Release(InputBuffer* buffer);
  std::string* AcquireOutput();
  void Release(std::string* output);
  // Answers handed out to be sent are counted until their buffer comes back: Hold counts
  // `output`'s memory as it is, and a buffer given back `held` must not have grown since.
  void Hold(const std::string& output) { held_output_ += output.capacity(); }
  void Release(std::string* output, bool held);
  // The memory of the answers this loop's connections hold unsent.
  std::size_t HeldOutput() const { return held_output_; }

 private:
  const web::HttpService& service_;
  std::vector<std::unique_ptr<RequestSlot>> free_slots_;
  std::vector<std::unique_ptr<InputBuffer>> free_inputs_;
  std::vector<std::unique_ptr<std::string>> free_outputs_;
  std::size_t held_output_ = 0;
};

}  // namespace chirp::server

// One event loop's recycled request state and buffers, whichever back end drives the loop:
// the slots that hold a request in flight, the output buffers answers are framed into, and
// input buffers of the standard size. It refuses nothing, but counts in the memory budget
// (input_budget.h) the slots and standard input buffers from their making to their freeing,
// and the output buffers it keeps and the answers handed out to be sent. The budget is one
// counter every loop adds to, so a request served from what the pool keeps adds nothing to it:
// slots and standard buffers are counted as they are made and freed, which a warm loop does
// not do, and the outputs' bytes, taken and given back with every answer, are summed here and
// added once they reach kUnaddedOutputBytes, or at Flush, which the loop calls once a turn. A
// buffer grown past the standard size is the input memory's (input_memory.h) until it is
// shrunk back. What it keeps is bounded, so that one
// flood's worth is not kept for good. Touched only from the loop's own thread, so none of it
// is locked.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/http1/arena.h"
#include "server/http1/held_answer.h"
#include "server/http1/input_budget.h"
#include "server/http1/input_buffer.h"
#include "server/http1/request_reader.h"
#include "web/http_service.h"
#include "web/request.h"
#include "web/request_context.h"

namespace chirp::server {

// No further request is parsed while the answers not yet sent hold this much: a client that
// pipelines and never reads then costs one part of answers, and its requests wait in its
// socket, which the kernel bounds, until what was answered has gone out. Two parts fit in the
// send buffer the listening socket gives every connection (listener.h), so a client that
// reads finds the next part queued as it takes one.
inline constexpr std::size_t kHeldOutputBound = 32 * 1024;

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
  // What a standard input buffer costs the budget: its object and its block.
  static constexpr std::size_t kInputCost = sizeof(InputBuffer) + InputBuffer::kStandardCapacity;
  static constexpr std::size_t kSlotCost = sizeof(RequestSlot);
  // What a connection is counted for while it holds no input buffer: the standard buffer and
  // the slot its next request will be read into, which are made for it whether or not the
  // budget has room then. Counted from its start, an idle connection holds its next
  // request's room; else a burst of connections admitted before their first bytes came would
  // each take a buffer and a slot past the bound once they arrived (a flood of slow clients
  // under an address-space limit held twice the bound that way, and ran out of mappings).
  static constexpr std::size_t kRequestCost = kInputCost + kSlotCost;

  explicit RequestPool(const web::HttpService& service, InputBudget& budget = ProcessInputBudget());
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;
  ~RequestPool();

  // The budget its memory is counted in, which the loop's connections share.
  InputBudget& Budget() { return budget_; }
  // The service the loop's requests are handed to.
  const web::HttpService& Service() const { return service_; }

  // These throw std::bad_alloc when the memory cannot be had; giving back never allocates.
  RequestSlot* AcquireSlot();
  void Release(RequestSlot* slot);
  // A standard input buffer. One given back that grew is freed; Discard frees one that is
  // grown still, whose block the input memory has given back to the budget already.
  InputBuffer* AcquireInput();
  void Release(InputBuffer* buffer);
  void Discard(InputBuffer* buffer);
  std::string* AcquireOutput();
  void Release(std::string* output);
  // Answers handed out to be sent are counted until their buffer comes back: Hold counts
  // `output`'s memory as it is, and a buffer given back `held` must not have grown since.
  void Hold(const std::string& output) {
    held_output_ += output.capacity();
    CountOutput(static_cast<std::ptrdiff_t>(output.capacity()));
  }
  void Release(std::string* output, bool held);
  // A connection begins, or ends, holding its next request's room (kRequestCost), counted
  // in the same sum as the outputs' bytes: a keep-alive connection gives it back and takes
  // it again with every request, which would otherwise be two writes to a counter every loop
  // shares.
  void Reserve() { CountOutput(static_cast<std::ptrdiff_t>(kRequestCost)); }
  void Unreserve() { CountOutput(-static_cast<std::ptrdiff_t>(kRequestCost)); }
  // The memory of the answers this loop's connections hold unsent.
  std::size_t HeldOutput() const { return held_output_; }
  // Adds the output bytes counted since the last time to the budget.
  void Flush();
  // Frees what is kept for reuse, giving its bytes back: for a budget that has no room.
  void DropKept();

 private:
  // The most bytes summed here before they are added to the budget: a few connections'
  // room for their next request, so that those starting and ending requests in one turn
  // mostly cancel out here.
  static constexpr std::ptrdiff_t kUnaddedOutputBytes = 4 * static_cast<std::ptrdiff_t>(kRequestCost);

  // What is given back first cancels what is summed and not yet added; the rest goes to the
  // budget at once, so that the total is never above what is held, and nothing is shed or
  // refused for memory already given back.
  void CountOutput(std::ptrdiff_t bytes) {
    unadded_output_ += bytes;
    if (unadded_output_ > kUnaddedOutputBytes || unadded_output_ < 0) Flush();
  }

  const web::HttpService& service_;
  InputBudget& budget_;
  std::size_t kept_output_bytes_ = 0;
  std::vector<std::unique_ptr<RequestSlot>> free_slots_;
  std::vector<std::unique_ptr<InputBuffer>> free_inputs_;
  std::vector<std::unique_ptr<std::string>> free_outputs_;
  std::size_t held_output_ = 0;
  std::ptrdiff_t unadded_output_ = 0;
};

}  // namespace chirp::server

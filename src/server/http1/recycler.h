// One event loop's recycled request state, input and output buffers, whichever back end
// drives the loop. Touched only from the loop's own thread, so none of it is locked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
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

class Exchange;

// Everything one request in flight needs, kept for the next request when it is done.
struct RequestSlot {
  explicit RequestSlot(const web::HttpService& service) : context(service) {}

  Arena arena;  // the parsed head's storage; declared first, so it outlives the reader
  web::Request request;
  std::optional<RequestReader> reader;
  web::RequestContext context;
  HeldAnswer answer;
};

// An input buffer grown past the standard capacity, and the exchange that holds it.
struct GrownInput {
  const InputBuffer* buffer;
  Exchange* owner;
};

// Which of a loop's grown buffers goes when one of them, `grower`, would grow and the budget
// has no room: the one holding the most, if it holds at least what the grower would hold
// after growing; else nothing (the grower itself is shed). Its index, or `grown.size()`.
std::size_t ChooseShed(const std::vector<GrownInput>& grown, const InputBuffer& grower);

class Recycler {
 public:
  explicit Recycler(const web::HttpService& service, InputBudget& budget = ProcessInputBudget())
      : service_(service), budget_(budget) {}
  Recycler(const Recycler&) = delete;
  Recycler& operator=(const Recycler&) = delete;

  const web::HttpService& Service() const { return service_; }

  RequestSlot* AcquireSlot();
  void Release(RequestSlot* slot);
  InputBuffer* AcquireInput();
  void Release(InputBuffer* buffer);
  std::string* AcquireOutput();
  void Release(std::string* output);

  // Doubles `owner`'s input buffer when the budget has room for it. When it has none, the
  // loop's connections holding the largest grown buffers are shed (answered 503, their
  // input given back) until it has; when the grower holds the largest, it is shed itself,
  // and false says so. A loop sheds only its own connections: when the others' hold the
  // budget, a grower here is shed though it may hold less than they do, and theirs go as
  // they grow in turn. The bound holds, and no loop touches another's connections.
  bool Grow(InputBuffer& buffer, Exchange& owner);
  // Some exchange of this loop other than the one at work was shed: its driver has yet to
  // be told (Exchange::ShedWaiting). Cleared by TakeShedWaiting.
  bool ShedWaiting() const { return shed_waiting_; }
  bool TakeShedWaiting() { return std::exchange(shed_waiting_, false); }

 private:
  void Shed(Exchange& exchange);

  const web::HttpService& service_;
  InputBudget& budget_;
  // Few: only connections in the middle of a large head or a large pipelined batch.
  std::vector<GrownInput> grown_;
  bool shed_waiting_ = false;
  std::vector<std::unique_ptr<RequestSlot>> free_slots_;
  std::vector<std::unique_ptr<InputBuffer>> free_inputs_;
  std::vector<std::unique_ptr<std::string>> free_outputs_;
};

}  // namespace chirp::server

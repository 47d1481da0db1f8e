// One event loop's share of the process's memory budget for request input (input_budget.h):
// the input buffers of its connections grown past the standard size, the spare blocks kept
// for them, and the choice of which connection is shed when the budget has no room. It sheds
// that exchange, in the one call that found no room, and queues those shed while
// another was at work for the loop to tell their drivers. Touched only from the loop's own
// thread, but for the spares (spare_blocks.h), which another loop that is out of room may
// drop.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

#include "server/http1/input_budget.h"
#include "server/http1/input_buffer.h"
#include "server/http1/spare_blocks.h"

namespace chirp::server {

class Exchange;

// An input buffer grown past the standard capacity, and the exchange that holds it.
struct GrownInput {
  const InputBuffer* buffer;
  Exchange* owner;
};

// Which of a loop's grown buffers goes when one of them, `grower`, would grow and the budget
// has no room: the one holding the most, if it holds at least what the grower would hold
// after growing; else nothing (the grower itself is shed). Its index, or `grown.size()`.
std::size_t ChooseShed(const std::vector<GrownInput>& grown, const InputBuffer& grower);

class InputMemory {
 public:
  explicit InputMemory(InputBudget& budget = ProcessInputBudget());
  InputMemory(const InputMemory&) = delete;
  InputMemory& operator=(const InputMemory&) = delete;

  // Doubles `owner`'s input buffer when the budget has room for it. When it has none, the
  // spares of every loop go first; then the loop's connection holding the largest grown
  // buffer is shed (answered 503, its input given back, its driver told through TakeShed),
  // and the notice counts it; or `owner` itself, when it would hold the most, and then the
  // buffer does not grow: false, and `owner`'s input is gone. A loop sheds only its own
  // connections: when the others' hold the budget, a grower here is shed though it may hold
  // less than they do, and theirs go as they grow in turn. The bound holds, and no loop
  // touches another's connections. Memory that cannot be mapped is no room either: `owner`
  // is shed, and the budget given back what was taken for it.
  // `shed` is how an exchange is shed (Exchange::Shed), which the input memory, knowing
  // nothing of the exchange, is handed.
  using Shed = void (*)(Exchange&);
  bool Grow(InputBuffer& buffer, Exchange& owner, Shed shed);
  // Makes room for `n` more bytes in the budget, for what is counted whether or not there is
  // room (a connection object, a standard buffer): the spares of every loop go first, then
  // the loop's connections holding the largest grown buffers, shed as Grow sheds them; with
  // none, the one holding the most unsent output is closed with `close` (its client reads
  // nothing, so a 503 would not reach it), and its driver told through TakeShed. Its memory
  // comes back once its send is reported, so one such close makes the room: true. False when
  // there is no room and nothing left to shed or close.
  bool MakeRoom(std::size_t n, Shed shed, Shed close);
  // Output held for clients that do not read is counted whether or not there is room, so a
  // loop's non-readers can take the total past the bound between one new connection and the
  // next: closes, with `close`, those holding the most until what they hold would bring the
  // total back within the bound, their drivers told through TakeShed. The number closed.
  std::size_t CloseOverBound(Shed close);
  // An exchange holds `bytes` of answers unsent, having stopped parsing at the bound on them
  // (kHeldOutputBound): a client that does not read, most likely. Until ReleasesOutput.
  void HoldsOutput(Exchange& owner, std::size_t bytes) {
    try {
      holding_.push_back({&owner, bytes});
    } catch (const std::bad_alloc&) {
      // Not listed, it is never closed for room; its memory is counted all the same, and goes
      // back once its client reads or leaves.
    }
  }
  void ReleasesOutput(const Exchange& owner) {
    auto it = std::find_if(holding_.begin(), holding_.end(), [&](const OutputHolder& h) { return h.owner == &owner; });
    if (it == holding_.end()) return;
    *it = holding_.back();
    holding_.pop_back();
  }
  // A grown buffer that is let go gives its block up and reads into a standard one again;
  // false when even that cannot be had, and the buffer is for the caller to delete.
  bool Shrink(InputBuffer& buffer);

  // The exchanges shed while another was at work, whose drivers the loop has yet to tell
  // (Exchange::ShedWaiting). TakeShed moves them into `into`, which must be empty, and keeps
  // its room for the next, so that shedding does not allocate once it has happened.
  bool HasShed() const { return !shed_.empty(); }
  void TakeShed(std::vector<Exchange*>& into) { into.swap(shed_); }
  // An exchange that goes away before its driver was told.
  void Forget(const Exchange& exchange) { std::erase(shed_, &exchange); }

  // Grown blocks kept for the next buffer to grow, and their bytes.
  std::size_t SpareBytes() { return spares_.Bytes(); }
  bool DropSpares() { return spares_.DropSpares(); }

 private:
  // Sheds `exchange` for room, and counts it for the notice.
  void ShedForRoom(Exchange& exchange, Shed shed);
  // A grown block no buffer reads into any more: kept as a spare when `others_grown` (other
  // connections of the loop than the one it came from hold grown buffers, so one of them
  // may want it) and the spares have room, else unmapped. `counted`: its bytes are in the
  // budget already; if not, it is kept only if the budget has room for it.
  void Keep(InputBuffer::Block block, bool counted, bool others_grown);

  InputBudget& budget_;
  // Few: only connections in the middle of a large head or a large pipelined batch.
  std::vector<GrownInput> grown_;
  // A grown block let go while other connections of the loop are growing theirs is kept for
  // them; the spares are unmapped once the loop holds no grown buffer, or when the budget
  // needs their room, which another loop may find.
  SpareBlocks spares_;
  // Few at a time: one for each grower that found no room.
  std::vector<Exchange*> shed_;
  // The exchanges holding a part of answers that reached the bound, unsent.
  struct OutputHolder {
    Exchange* owner;
    std::size_t bytes;
  };
  std::vector<OutputHolder> holding_;
};

}  // namespace chirp::server

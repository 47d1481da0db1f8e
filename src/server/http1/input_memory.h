// One event loop's share of the process's memory budget for request input (input_budget.h):
// the input buffers of its connections grown past the standard size, the spare blocks kept
// for them, and the choice of which connection is shed when the budget has no room. It hands
// the exchange to shed back to the grower's exchange, which sheds it, and queues those shed
// while another was at work for the loop to tell their drivers; it never calls into an
// exchange itself. Touched only from the loop's own thread, but for the spares, which another
// loop that is out of room may drop.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "server/http1/input_budget.h"
#include "server/http1/input_buffer.h"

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

class InputMemory final : public SpareHolder {
 public:
  explicit InputMemory(InputBudget& budget = ProcessInputBudget());
  InputMemory(const InputMemory&) = delete;
  InputMemory& operator=(const InputMemory&) = delete;
  ~InputMemory();

  // Doubles `owner`'s input buffer when the budget has room for it: null. When it has none,
  // the spares of every loop go first; then the exchange to shed (answered 503, its input
  // given back) before this is asked again: the loop's connection holding the largest grown
  // buffer, or `owner` itself when it would hold the most, and then the buffer does not grow.
  // A loop sheds only its own connections: when the others' hold the budget, a grower here
  // is shed though it may hold less than they do, and theirs go as they grow in turn. The
  // bound holds, and no loop touches another's connections. Memory that cannot be mapped is
  // no room either: `owner` is shed, and the budget given back what was taken for it.
  Exchange* Grow(InputBuffer& buffer, Exchange& owner);
  // Called once the exchange Grow named has been shed.
  void AfterShed();
  // A grown buffer that is let go gives its block up and reads into a standard one again;
  // false when even that cannot be had, and the buffer is for the caller to delete.
  bool Shrink(InputBuffer& buffer);

  // The exchanges Grow named to shed while another was at work, whose drivers the loop has
  // yet to tell (Exchange::ShedWaiting). TakeShed moves them into `into`, which must be empty,
  // and keeps its room for the next, so that shedding does not allocate once it has happened.
  bool HasShed() const { return !shed_.empty(); }
  void TakeShed(std::vector<Exchange*>& into) { into.swap(shed_); }
  // An exchange that goes away before its driver was told.
  void Forget(const Exchange& exchange) { std::erase(shed_, &exchange); }

  // Grown blocks kept for the next buffer to grow, and their bytes.
  std::size_t SpareBytes();
  // Unmaps the spares and gives their bytes back to the budget; false when there were none.
  bool DropSpares() override;

 private:
  // A spare block of `capacity`, taken off the spares; its data is null when there is none.
  InputBuffer::Block TakeSpare(std::size_t capacity);
  // A grown block no buffer reads into any more: kept as a spare when `others_grown` (other
  // connections of the loop than the one it came from hold grown buffers, so one of them
  // may want it) and the spares have room, else unmapped. `counted`: its bytes are in the
  // budget already; if not, it is kept only if the budget has room for it.
  void Keep(InputBuffer::Block block, bool counted, bool others_grown);

  InputBudget& budget_;
  // Few: only connections in the middle of a large head or a large pipelined batch.
  std::vector<GrownInput> grown_;
  // Mapping memory and unmapping it is what a flood of large heads would otherwise cost most,
  // since each such call takes the process's memory map lock and an unmap makes every other
  // CPU running a loop flush its address translations: a head that grows to 1 MiB steps
  // through six sizes. So a grown block let go while other connections of the loop are
  // growing theirs is kept for them, counted in the budget, up to kSpareBytes; the spares are
  // unmapped once the loop holds no grown buffer, or when the budget needs their room, which
  // another loop may find: so they are locked, which costs nothing beside the mapping of a
  // grown block, and is never done for a request whose input fits a standard buffer.
  std::mutex spares_mutex_;
  std::vector<InputBuffer::Block> spares_;
  std::size_t spare_bytes_ = 0;
  // Few at a time: one for each grower that found no room.
  std::vector<Exchange*> shed_;
};

}  // namespace chirp::server

#include "server/http1/input_memory.h"

#include <algorithm>

#include "server/http1/shed_notice.h"

namespace chirp::server {

InputMemory::InputMemory(InputBudget& budget) : budget_(budget), spares_(budget) {}

bool InputMemory::Shrink(InputBuffer& buffer) {
  buffer.Consume(buffer.Readable().size());
  auto it = std::find_if(grown_.begin(), grown_.end(), [&](const GrownInput& g) { return g.buffer == &buffer; });
  if (it != grown_.end()) {
    *it = grown_.back();
    grown_.pop_back();
  }
  const InputBuffer::Block standard = InputBuffer::Allocate(InputBuffer::kStandardCapacity);
  if (standard.data == nullptr) {
    // Not even a standard block: the buffer goes, its grown block with it.
    budget_.Give(buffer.Capacity());
    return false;
  }
  Keep(buffer.Replace(standard), true, !grown_.empty());
  return true;
}

void InputMemory::Keep(InputBuffer::Block block, bool counted, bool others_grown) {
  if (block.capacity == InputBuffer::kStandardCapacity) {
    InputBuffer::Free(block);
    return;
  }
  if (others_grown && spares_.Keep(block, counted)) return;
  InputBuffer::Free(block);
  if (counted) budget_.Give(block.capacity);
  // The loop is done with large input for now: its memory goes back to the system.
  if (grown_.empty()) spares_.DropSpares();
}

std::size_t ChooseShed(const std::vector<GrownInput>& grown, const InputBuffer& grower) {
  const std::size_t after = grower.Capacity() * 2;
  std::size_t chosen = grown.size();
  for (std::size_t i = 0; i < grown.size(); ++i) {
    const std::size_t held = grown[i].buffer->Capacity();
    if (grown[i].buffer == &grower || held < after) continue;
    if (chosen == grown.size() || held > grown[chosen].buffer->Capacity()) chosen = i;
  }
  return chosen;
}

void InputMemory::ShedForRoom(Exchange& exchange, Shed shed) {
  // Its buffer comes back through Shrink, which takes it off the list of grown ones.
  shed(exchange);
  // Memory is short: the block the shed connection gave up is not kept as a spare.
  spares_.DropSpares();
  ReportShed(budget_.Bound());
}

bool InputMemory::MakeRoom(std::size_t n, Shed shed, Shed close) {
  while (!budget_.HasRoom(n)) {
    if (spares_.DropSpares() || budget_.DropSparesOfOthers(spares_)) continue;
    if (grown_.empty()) {
      if (holding_.empty()) return false;
      const auto most = std::max_element(holding_.begin(), holding_.end(),
                                         [](const OutputHolder& a, const OutputHolder& b) { return a.bytes < b.bytes; });
      Exchange& victim = *most->owner;
      *most = holding_.back();
      holding_.pop_back();
      shed_.push_back(&victim);
      close(victim);
      ReportClosedForOutput(budget_.Bound());
      return true;
    }
    const auto largest = std::max_element(grown_.begin(), grown_.end(), [](const GrownInput& a, const GrownInput& b) {
      return a.buffer->Capacity() < b.buffer->Capacity();
    });
    // Its driver is told once the loop has handled the events at hand.
    Exchange& victim = *largest->owner;
    shed_.push_back(&victim);
    ShedForRoom(victim, shed);
  }
  return true;
}

std::size_t InputMemory::CloseOverBound(Shed close) {
  const std::size_t bound = budget_.Bound();
  if (bound == 0) return 0;
  std::size_t coming_back = 0;
  std::size_t closed = 0;
  // Their memory comes back once their sends are reported, so it is counted as going now.
  while (!holding_.empty() && budget_.Total() > bound + coming_back) {
    const auto most = std::max_element(holding_.begin(), holding_.end(),
                                       [](const OutputHolder& a, const OutputHolder& b) { return a.bytes < b.bytes; });
    Exchange& victim = *most->owner;
    coming_back += most->bytes;
    *most = holding_.back();
    holding_.pop_back();
    shed_.push_back(&victim);
    close(victim);
    ReportClosedForOutput(bound);
    ++closed;
  }
  return closed;
}

bool InputMemory::Grow(InputBuffer& buffer, Exchange& owner, Shed shed) {
  const std::size_t capacity = buffer.Capacity();
  const bool standard = capacity == InputBuffer::kStandardCapacity;
  if (InputBuffer::Block spare = spares_.Take(capacity * 2); spare.data != nullptr) {
    // Counted as a spare already; the block it replaces stays counted while it is kept.
    Keep(buffer.Replace(spare), true, grown_.size() > 1);
    if (standard) grown_.push_back({&buffer, &owner});
    return true;
  }
  // A grown buffer is counted whole, a standard one not at all; the block a grown one
  // replaces is counted again only if it is kept.
  const std::size_t more = standard ? capacity * 2 : capacity;
  while (!budget_.TryTakeLeaving(more, budget_.GrownInputReserve())) {
    // Spares go before any connection does: this loop's, then those of every other (which
    // may keep new ones meanwhile, from memory their own connections had counted).
    if (spares_.DropSpares() || budget_.DropSparesOfOthers(spares_)) continue;
    // Another loop may have given memory back meanwhile.
    if (budget_.TryTakeLeaving(more, budget_.GrownInputReserve())) break;
    const std::size_t victim = ChooseShed(grown_, buffer);
    if (victim == grown_.size()) {
      ShedForRoom(owner, shed);
      return false;
    }
    // Its driver is told once the loop has handled the events at hand.
    Exchange& other = *grown_[victim].owner;
    shed_.push_back(&other);
    ShedForRoom(other, shed);
  }
  const InputBuffer::Block block = InputBuffer::Allocate(capacity * 2);
  if (block.data == nullptr) {
    // The system has no memory to map (an address-space limit, strict overcommit): as if the
    // budget had no room and the grower held the most.
    budget_.Give(more);
    ShedForRoom(owner, shed);
    return false;
  }
  // The buffer reads into its block before it is listed, so that a list with no room to
  // grow (bad_alloc, for the exchange to answer) leaves the block counted and with a buffer.
  const bool others_grown = grown_.size() > (standard ? 0 : 1);
  Keep(buffer.Replace(block), false, others_grown);
  if (standard) grown_.push_back({&buffer, &owner});
  return true;
}

}  // namespace chirp::server

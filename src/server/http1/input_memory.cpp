#include "server/http1/input_memory.h"

#include <algorithm>

#include "server/http1/shed_notice.h"

namespace chirp::server {

namespace {
// The most a loop keeps in spare grown blocks: a few of each size a head steps through.
constexpr std::size_t kSpareBytes = 8 * 1024 * 1024;
}  // namespace

InputMemory::InputMemory(InputBudget& budget) : budget_(budget) { budget_.Join(*this); }

InputMemory::~InputMemory() {
  budget_.Leave(*this);
  DropSpares();
}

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

InputBuffer::Block InputMemory::TakeSpare(std::size_t capacity) {
  std::lock_guard lock(spares_mutex_);
  auto it = std::find_if(spares_.begin(), spares_.end(), [&](const InputBuffer::Block& b) { return b.capacity == capacity; });
  if (it == spares_.end()) return {nullptr, capacity};
  const InputBuffer::Block block = *it;
  *it = spares_.back();
  spares_.pop_back();
  spare_bytes_ -= capacity;
  return block;
}

void InputMemory::Keep(InputBuffer::Block block, bool counted, bool others_grown) {
  if (block.capacity == InputBuffer::kStandardCapacity) {
    InputBuffer::Free(block);
    return;
  }
  {
    std::lock_guard lock(spares_mutex_);
    const bool room = spare_bytes_ + block.capacity <= kSpareBytes;
    if (others_grown && room && (counted || budget_.TryTake(block.capacity))) {
      spares_.push_back(block);
      spare_bytes_ += block.capacity;
      return;
    }
  }
  InputBuffer::Free(block);
  if (counted) budget_.Give(block.capacity);
  // The loop is done with large input for now: its memory goes back to the system.
  if (grown_.empty()) DropSpares();
}

bool InputMemory::DropSpares() {
  // Given back under the lock: another loop that finds no spares here then finds their room
  // in the budget.
  std::lock_guard lock(spares_mutex_);
  if (spares_.empty()) return false;
  for (const InputBuffer::Block& block : spares_) InputBuffer::Free(block);
  budget_.Give(spare_bytes_);
  spares_.clear();
  spare_bytes_ = 0;
  return true;
}

std::size_t InputMemory::SpareBytes() {
  std::lock_guard lock(spares_mutex_);
  return spare_bytes_;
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

Exchange* InputMemory::Grow(InputBuffer& buffer, Exchange& owner) {
  const std::size_t capacity = buffer.Capacity();
  const bool standard = capacity == InputBuffer::kStandardCapacity;
  if (InputBuffer::Block spare = TakeSpare(capacity * 2); spare.data != nullptr) {
    // Counted as a spare already; the block it replaces stays counted while it is kept.
    Keep(buffer.Replace(spare), true, grown_.size() > 1);
    if (standard) grown_.push_back({&buffer, &owner});
    return nullptr;
  }
  // A grown buffer is counted whole, a standard one not at all; the block a grown one
  // replaces is counted again only if it is kept.
  const std::size_t more = standard ? capacity * 2 : capacity;
  while (!budget_.TryTake(more)) {
    // Spares go before any connection does: this loop's, then those of every other (which
    // may keep new ones meanwhile, from memory their own connections had counted).
    if (DropSpares() || budget_.DropSparesOfOthers(*this)) continue;
    // Another loop may have given memory back meanwhile.
    if (budget_.TryTake(more)) break;
    const std::size_t victim = ChooseShed(grown_, buffer);
    if (victim == grown_.size()) return &owner;
    // Its buffer comes back through Shrink, which takes it off the list; its driver is told
    // once the loop has handled the events at hand.
    shed_.push_back(grown_[victim].owner);
    return grown_[victim].owner;
  }
  const InputBuffer::Block block = InputBuffer::Allocate(capacity * 2);
  if (block.data == nullptr) {
    // The system has no memory to map (an address-space limit, strict overcommit): as if the
    // budget had no room and the grower held the most.
    budget_.Give(more);
    return &owner;
  }
  if (standard) grown_.push_back({&buffer, &owner});
  Keep(buffer.Replace(block), false, grown_.size() > 1);
  return nullptr;
}

void InputMemory::AfterShed() {
  // Memory is short: the block the shed connection gave up is not kept as a spare.
  DropSpares();
  ReportShed(budget_.Bound());
}

}  // namespace chirp::server

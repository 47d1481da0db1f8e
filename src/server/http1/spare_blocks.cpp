#include "server/http1/spare_blocks.h"

#include <algorithm>

namespace chirp::server {

SpareBlocks::SpareBlocks(InputBudget& budget) : budget_(budget) {
  // Room for as many of the smallest grown blocks as may be kept, so that keeping one never
  // allocates.
  blocks_.reserve(kMostBytes / (2 * InputBuffer::kStandardCapacity));
  budget_.Join(*this);
}

SpareBlocks::~SpareBlocks() {
  budget_.Leave(*this);
  DropSpares();
}

InputBuffer::Block SpareBlocks::Take(std::size_t capacity) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(blocks_.begin(), blocks_.end(), [&](const InputBuffer::Block& b) { return b.capacity == capacity; });
  if (it == blocks_.end()) return {nullptr, capacity};
  const InputBuffer::Block block = *it;
  *it = blocks_.back();
  blocks_.pop_back();
  bytes_ -= capacity;
  return block;
}

bool SpareBlocks::Keep(InputBuffer::Block block, bool counted) {
  std::lock_guard lock(mutex_);
  if (bytes_ + block.capacity > kMostBytes) return false;
  if (!counted && !budget_.TryTakeLeaving(block.capacity, budget_.GrownInputReserve())) return false;
  blocks_.push_back(block);
  bytes_ += block.capacity;
  return true;
}

std::size_t SpareBlocks::Bytes() {
  std::lock_guard lock(mutex_);
  return bytes_;
}

bool SpareBlocks::DropSpares() {
  // Given back under the lock: another loop that finds no spares here then finds their room
  // in the budget.
  std::lock_guard lock(mutex_);
  if (blocks_.empty()) return false;
  for (const InputBuffer::Block& block : blocks_) InputBuffer::Free(block);
  budget_.Give(bytes_);
  blocks_.clear();
  bytes_ = 0;
  return true;
}

}  // namespace chirp::server

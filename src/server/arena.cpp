#include "server/arena.h"

namespace chirp::server {

void* Arena::Allocate(std::size_t bytes, std::size_t align) {
  if (!block_) block_.reset(new std::byte[kBlockSize]);
  std::size_t start = (used_ + align - 1) & ~(align - 1);
  if (start + bytes <= kBlockSize) {
    used_ = start + bytes;
    return block_.get() + start;
  }
  // operator new[] memory is aligned for any fundamental type.
  overflow_.emplace_back(new std::byte[bytes]);
  return overflow_.back().get();
}

void Arena::Reset() {
  used_ = 0;
  overflow_.clear();
}

}  // namespace chirp::server

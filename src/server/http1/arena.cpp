#include "server/http1/arena.h"

// Under AddressSanitizer the inline block is poisoned while no request owns it and each
// piece is unpoisoned as it is handed out, so a read of an earlier request's head through a
// stale view is reported as it would be for freed heap memory. Elsewhere these are no-ops.
#include <sanitizer/asan_interface.h>

namespace chirp::server {

Arena::Arena() { ASAN_POISON_MEMORY_REGION(inline_, kInlineSize); }

Arena::~Arena() { ASAN_UNPOISON_MEMORY_REGION(inline_, kInlineSize); }

void* Arena::Allocate(std::size_t bytes, std::size_t align) {
  std::size_t start = (used_ + align - 1) & ~(align - 1);
  if (start + bytes <= kInlineSize) {
    used_ = start + bytes;
    ASAN_UNPOISON_MEMORY_REGION(inline_ + start, bytes);
    return inline_ + start;
  }
  // operator new[] memory is aligned for any fundamental type, so offsets aligned within a
  // block are aligned.
  start = (block_used_ + align - 1) & ~(align - 1);
  if (!overflow_.empty() && start + bytes <= block_size_) {
    block_used_ = start + bytes;
    return overflow_.back().get() + start;
  }
  block_size_ = bytes > kBlockSize ? bytes : kBlockSize;
  overflow_.emplace_back(new std::byte[block_size_]);
  block_used_ = bytes;
  return overflow_.back().get();
}

void Arena::Reset() {
  used_ = 0;
  overflow_.clear();
  block_used_ = block_size_ = 0;
  ASAN_POISON_MEMORY_REGION(inline_, kInlineSize);
}

}  // namespace chirp::server

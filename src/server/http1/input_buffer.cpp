/*
 * Unparsed bytes lie between two offsets into one block; reading advances the first, committing
 * the second, and bytes move only when the tail is full or the block is replaced.
 */
#include "server/http1/input_buffer.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace chirp::server {

InputBuffer::Block InputBuffer::Allocate(std::size_t capacity) {
  if (capacity <= kStandardCapacity) return {new (std::nothrow) char[capacity], capacity};
  void* data = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (data == MAP_FAILED) return {nullptr, capacity};
  return {static_cast<char*>(data), capacity};
}

InputBuffer::Block InputBuffer::AllocateOrThrow(std::size_t capacity) {
  const Block block = Allocate(capacity);
  if (block.data == nullptr) throw std::bad_alloc();
  return block;
}

void InputBuffer::Free(Block block) {
  // Must be the same test as in Allocate, since the capacity alone tells heap from mapping.
  if (block.capacity <= kStandardCapacity) {
    delete[] block.data;
  } else {
    munmap(block.data, block.capacity);
  }
}

void InputBuffer::Consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

char* InputBuffer::WritePointer() {
  Writable();
  return data_ + end_;
}

std::size_t InputBuffer::Writable() {
  // With 16384 bytes full and 16000 consumed, the last 384 move to the front and 16000 become
  // writable; views from Readable are stale after that.
  if (end_ == capacity_ && begin_ > 0) {
    std::memmove(data_, data_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return capacity_ - end_;
}

InputBuffer::Block InputBuffer::Replace(Block block) {
  const std::size_t size = end_ - begin_;
  // The copy needs blocks that do not overlap.
  if (size > 0) std::memcpy(block.data, data_ + begin_, size);
  const Block old{data_, capacity_};
  data_ = block.data;
  capacity_ = block.capacity;
  begin_ = 0;
  end_ = size;
  return old;
}

}  // namespace chirp::server

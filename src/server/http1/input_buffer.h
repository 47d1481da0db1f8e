// Bytes read from a connection and not yet parsed, in one contiguous block so a request
// head is always handed to the parser whole.
#pragma once

#include <cstddef>
#include <string_view>

namespace chirp::server {

class InputBuffer {
 public:
  static constexpr std::size_t kStandardCapacity = 16 * 1024;

  // The memory a buffer reads into. Above the standard capacity it is mapped directly
  // rather than taken from the heap (see Allocate), and a loop's input memory may hand it
  // from one buffer to another.
  struct Block {
    char* data;
    std::size_t capacity;
  };
  // A block of `capacity`; its data is null when the memory cannot be had, which under an
  // address-space limit or strict overcommit is an ordinary outcome of a flood, for the
  // caller to handle as the budget's "no room".
  static Block Allocate(std::size_t capacity);
  static void Free(Block block);

  // These throw std::bad_alloc when the memory cannot be had.
  InputBuffer() : InputBuffer(kStandardCapacity) {}
  explicit InputBuffer(std::size_t capacity) : InputBuffer(AllocateOrThrow(capacity)) {}
  explicit InputBuffer(Block block) : data_(block.data), capacity_(block.capacity) {}
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer() { Free({data_, capacity_}); }

  std::string_view Readable() const { return {data_ + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  void Consume(std::size_t n);

  // Room to read into; moves unparsed bytes to the front first when that makes room.
  char* WritePointer();
  std::size_t Writable();
  void Commit(std::size_t n) { end_ += n; }

  // Reads into `block` from now on, which must have room for the unparsed bytes; they are
  // moved there. The block read into before, for the caller to free or reuse.
  Block Replace(Block block);
  std::size_t Capacity() const { return capacity_; }

 private:
  static Block AllocateOrThrow(std::size_t capacity);

  // Grown buffers are mapped and unmapped directly rather than taken from the heap. glibc
  // serves a large allocation by mmap only while it is above its dynamic threshold, which
  // rises to the size of each such block freed: after the first 2 MiB head buffer goes,
  // later ones come from the heap, and memory freed in the middle of the heap stays with
  // the process. An attack of large heads would then keep its peak for good. Setting
  // M_MMAP_THRESHOLD would fix the threshold for every allocation of the process; mapping
  // here touches only these buffers. A block is populated when it is mapped: it is filled
  // soon anyway, and faulting its pages in one by one while every loop grows buffers had the
  // loops queue on the process's memory map lock, stalling them for hundreds of
  // milliseconds under a flood of large heads.
  char* data_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace chirp::server

// The receive buffers an io_uring loop lends the kernel: a ring of buffer descriptors
// registered with the ring as one buffer group, from which every multishot receive of the
// loop takes a buffer as data arrives. A connection copies what it got out at once and the
// buffer goes straight back, so no client, however slow, keeps one: an idle connection holds
// none, and a loop needs only as many as the completions of one turn.
#pragma once

#include <liburing.h>

#include <cstddef>
#include <string_view>

namespace chirp::server {

class BufferRing {
 public:
  static constexpr unsigned kCount = 256;  // a power of two, as the kernel requires
  static constexpr unsigned kSize = 4096;
  static constexpr unsigned short kGroup = 0;

  BufferRing() = default;
  BufferRing(const BufferRing&) = delete;
  BufferRing& operator=(const BufferRing&) = delete;
  ~BufferRing();

  // Maps the descriptors and the buffers, registers them with the ring and lends every
  // buffer; 0, or the negative errno of the failure.
  int Register(io_uring& ring);

  // The bytes a receive completion with these flags put in its buffer.
  std::string_view Received(unsigned cqe_flags, unsigned length) const {
    return {memory_ + BufferId(cqe_flags) * kSize, length};
  }
  // Lends the buffer of that completion to the kernel again.
  void GiveBack(unsigned cqe_flags);

 private:
  static unsigned BufferId(unsigned cqe_flags) { return cqe_flags >> IORING_CQE_BUFFER_SHIFT; }
  // Fills the descriptor `offset` places past the ring's tail; advancing publishes it.
  void Add(unsigned id, int offset);

  io_uring_buf_ring* descriptors_ = nullptr;
  char* memory_ = nullptr;
};

}  // namespace chirp::server

/*
 * Lends fixed-size receive buffers to the kernel through a registered descriptor ring. Register
 * maps both areas and publishes every buffer; after that a completion's flags name the buffer that
 * was filled, and GiveBack puts it at the ring's tail for reuse. Register has to succeed before
 * the other calls, which use both mappings unchecked.
 */
#include "server/uring/buffer_ring.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

namespace chirp::server {

namespace {
constexpr std::size_t kDescriptorBytes = BufferRing::kCount * sizeof(io_uring_buf);
constexpr std::size_t kBufferBytes = std::size_t{BufferRing::kCount} * BufferRing::kSize;
}  // namespace

BufferRing::~BufferRing() {
  if (descriptors_ != nullptr) munmap(descriptors_, kDescriptorBytes);
  if (memory_ != nullptr) munmap(memory_, kBufferBytes);
}

int BufferRing::Register(io_uring& ring) {
  // liburing 2.3 has no io_uring_setup_buf_ring, so the descriptors are mapped here (page
  // aligned, as the kernel wants them) and registered by hand.
  void* descriptors = mmap(nullptr, kDescriptorBytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (descriptors == MAP_FAILED) return -errno;
  // Stored before the next step can fail, so that the destructor unmaps it after an early return.
  descriptors_ = static_cast<io_uring_buf_ring*>(descriptors);
  void* memory = mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (memory == MAP_FAILED) return -errno;
  memory_ = static_cast<char*>(memory);
  io_uring_buf_ring_init(descriptors_);
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<std::uint64_t>(descriptors_);
  registration.ring_entries = kCount;
  registration.bgid = kGroup;
  if (int error = io_uring_register_buf_ring(&ring, &registration, 0); error < 0) return error;
  // The tail stays put until the advance below, so each descriptor needs its own offset from it.
  for (unsigned id = 0; id < kCount; ++id) Add(id, static_cast<int>(id));
  io_uring_buf_ring_advance(descriptors_, static_cast<int>(kCount));
  return 0;
}

// The view from Received must not be read after this, since the kernel may overwrite the buffer.
void BufferRing::GiveBack(unsigned cqe_flags) {
  Add(BufferId(cqe_flags), 0);
  io_uring_buf_ring_advance(descriptors_, 1);
}

void BufferRing::Add(unsigned id, int offset) {
  io_uring_buf_ring_add(descriptors_, memory_ + std::size_t{id} * kSize, kSize, static_cast<unsigned short>(id),
                        io_uring_buf_ring_mask(kCount), offset);
}

}  // namespace chirp::server

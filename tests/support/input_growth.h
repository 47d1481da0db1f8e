// Growing an input buffer outside any budget, for tests and benchmarks that read a large
// head into one buffer with no loop around it. The server grows buffers only through its
// loop's input memory, which counts them and sheds when there is no room.
#pragma once

#include <new>

#include "server/http1/input_buffer.h"

namespace chirp::testing {

// Doubles the buffer's capacity, keeping the unparsed bytes; throws std::bad_alloc when the
// memory cannot be had.
inline void GrowOutsideTheBudget(server::InputBuffer& input) {
  const server::InputBuffer::Block block = server::InputBuffer::Allocate(input.Capacity() * 2);
  if (block.data == nullptr) throw std::bad_alloc();
  server::InputBuffer::Free(input.Replace(block));
}

}  // namespace chirp::testing

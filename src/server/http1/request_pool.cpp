#include "server/http1/request_pool.h"

namespace chirp::server {

namespace {
// Output buffers that grew past this for a large batch are not kept.
constexpr std::size_t kKeptOutputCapacity = 256 * 1024;
// Enough free objects to serve a burst without going back to the heap.
constexpr std::size_t kKeptFree = 1024;
// A slot whose request grew past these (a head of many fields, a long path) is not kept:
// the memory a rare head needed would otherwise stay with the loop for good.
constexpr std::size_t kKeptFields = 128;
constexpr std::size_t kKeptPathCapacity = 16 * 1024;

bool Oversized(const RequestSlot& slot) {
  const web::Request& request = slot.request;
  return request.fields.capacity() > kKeptFields || request.transfer_codings.capacity() > kKeptFields ||
         request.path.capacity() > kKeptPathCapacity;
}
}  // namespace

RequestSlot* RequestPool::AcquireSlot() {
  if (free_slots_.empty()) return new RequestSlot(service_);
  RequestSlot* slot = free_slots_.back().release();
  free_slots_.pop_back();
  return slot;
}

void RequestPool::Release(RequestSlot* slot) {
  if (slot == nullptr) return;
  slot->reader.reset();
  slot->arena.Reset();
  if (free_slots_.size() >= kKeptFree || Oversized(*slot)) {
    delete slot;
    return;
  }
  free_slots_.emplace_back(slot);
}

InputBuffer* RequestPool::AcquireInput() {
  if (free_inputs_.empty()) return new InputBuffer();
  InputBuffer* buffer = free_inputs_.back().release();
  free_inputs_.pop_back();
  return buffer;
}

void RequestPool::Release(InputBuffer* buffer) {
  if (buffer == nullptr) return;
  buffer->Consume(buffer->Readable().size());
  if (free_inputs_.size() >= kKeptFree || buffer->Capacity() != InputBuffer::kStandardCapacity) {
    delete buffer;
    return;
  }
  free_inputs_.emplace_back(buffer);
}

std::string* RequestPool::AcquireOutput() {
  if (free_outputs_.empty()) return new std::string();
  std::string* output = free_outputs_.back().release();
  free_outputs_.pop_back();
  return output;
}

void RequestPool::Release(std::string* output) {
  if (output == nullptr) return;
  if (output->capacity() > kKeptOutputCapacity || free_outputs_.size() >= kKeptFree) {
    delete output;
    return;
  }
  output->clear();
  free_outputs_.emplace_back(output);
}

void RequestPool::Release(std::string* output, bool held) {
  if (held) held_output_ -= output->capacity();
  Release(output);
}

}  // namespace chirp::server

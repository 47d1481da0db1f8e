#include "server/http1/request_pool.h"

namespace chirp::server {

namespace {
// Output buffers that grew past one part of held answers (a large answer) are not kept.
constexpr std::size_t kKeptOutputCapacity = 2 * kHeldOutputBound;
// Enough free objects that a warm loop seldom goes back to the heap, and no more: what is kept
// is counted in the budget, on every loop, whether the next flood comes or not, and every loop
// keeping this much must leave a small bound room for new connections.
constexpr std::size_t kKeptFree = 128;
constexpr std::size_t kKeptInputs = 32;
constexpr std::size_t kKeptOutputBytes = 1024 * 1024;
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

RequestPool::RequestPool(const web::HttpService& service, InputBudget& budget) : service_(service), budget_(budget) {
  // Room for all that is kept, so that giving back allocates nothing: it is what a loop does
  // when memory has run out.
  free_slots_.reserve(kKeptFree);
  free_inputs_.reserve(kKeptInputs);
  free_outputs_.reserve(kKeptFree);
}

RequestPool::~RequestPool() {
  Flush();
  DropKept();
}

void RequestPool::DropKept() {
  budget_.Give(free_slots_.size() * kSlotCost + free_inputs_.size() * kInputCost + kept_output_bytes_);
  free_slots_.clear();
  free_inputs_.clear();
  free_outputs_.clear();
  kept_output_bytes_ = 0;
}

void RequestPool::Flush() {
  if (unadded_output_ > 0) budget_.Take(static_cast<std::size_t>(unadded_output_));
  if (unadded_output_ < 0) budget_.Give(static_cast<std::size_t>(-unadded_output_));
  unadded_output_ = 0;
}

RequestSlot* RequestPool::AcquireSlot() {
  if (free_slots_.empty()) {
    auto* slot = new RequestSlot(service_);
    budget_.Take(kSlotCost);
    return slot;
  }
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
    budget_.Give(kSlotCost);
    return;
  }
  free_slots_.emplace_back(slot);
}

InputBuffer* RequestPool::AcquireInput() {
  if (free_inputs_.empty()) {
    auto* buffer = new InputBuffer();
    budget_.Take(kInputCost);
    return buffer;
  }
  InputBuffer* buffer = free_inputs_.back().release();
  free_inputs_.pop_back();
  return buffer;
}

void RequestPool::Release(InputBuffer* buffer) {
  if (buffer == nullptr) return;
  buffer->Consume(buffer->Readable().size());
  if (free_inputs_.size() >= kKeptInputs || buffer->Capacity() != InputBuffer::kStandardCapacity) {
    Discard(buffer);
    return;
  }
  free_inputs_.emplace_back(buffer);
}

void RequestPool::Discard(InputBuffer* buffer) {
  delete buffer;
  budget_.Give(kInputCost);
}

std::string* RequestPool::AcquireOutput() {
  if (free_outputs_.empty()) return new std::string();
  std::string* output = free_outputs_.back().release();
  free_outputs_.pop_back();
  kept_output_bytes_ -= output->capacity();
  CountOutput(-static_cast<std::ptrdiff_t>(output->capacity()));
  return output;
}

void RequestPool::Release(std::string* output) { Release(output, false); }

void RequestPool::Release(std::string* output, bool held) {
  if (output == nullptr) return;
  const std::size_t capacity = output->capacity();
  if (held) held_output_ -= capacity;
  const bool keep = capacity <= kKeptOutputCapacity && free_outputs_.size() < kKeptFree &&
                    kept_output_bytes_ + capacity <= kKeptOutputBytes;
  // Counted while held or kept: a held buffer that is kept stays counted as it is.
  if (held && !keep) CountOutput(-static_cast<std::ptrdiff_t>(capacity));
  if (!held && keep) CountOutput(static_cast<std::ptrdiff_t>(capacity));
  if (!keep) {
    delete output;
    return;
  }
  output->clear();
  free_outputs_.emplace_back(output);
  kept_output_bytes_ += capacity;
}

}  // namespace chirp::server

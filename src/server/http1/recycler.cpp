#include "server/http1/recycler.h"

#include <algorithm>

#include "server/http1/exchange.h"
#include "server/http1/shed_notice.h"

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

RequestSlot* Recycler::AcquireSlot() {
  if (free_slots_.empty()) return new RequestSlot(service_);
  RequestSlot* slot = free_slots_.back().release();
  free_slots_.pop_back();
  return slot;
}

void Recycler::Release(RequestSlot* slot) {
  if (slot == nullptr) return;
  slot->reader.reset();
  slot->arena.Reset();
  if (free_slots_.size() >= kKeptFree || Oversized(*slot)) {
    delete slot;
    return;
  }
  free_slots_.emplace_back(slot);
}

InputBuffer* Recycler::AcquireInput() {
  if (free_inputs_.empty()) return new InputBuffer();
  InputBuffer* buffer = free_inputs_.back().release();
  free_inputs_.pop_back();
  return buffer;
}

void Recycler::Release(InputBuffer* buffer) {
  if (buffer == nullptr) return;
  if (buffer->Capacity() != InputBuffer::kStandardCapacity) {
    // A buffer grown for a large head goes back to the system, and its share of the budget
    // with it.
    auto it = std::find_if(grown_.begin(), grown_.end(), [&](const GrownInput& g) { return g.buffer == buffer; });
    if (it != grown_.end()) {
      *it = grown_.back();
      grown_.pop_back();
    }
    budget_.Give(buffer->Capacity());
    delete buffer;
    return;
  }
  if (free_inputs_.size() >= kKeptFree) {
    delete buffer;
    return;
  }
  buffer->Consume(buffer->Readable().size());
  free_inputs_.emplace_back(buffer);
}

std::size_t ChooseShed(const std::vector<GrownInput>& grown, const InputBuffer& grower) {
  const std::size_t after = grower.Capacity() * 2;
  std::size_t chosen = grown.size();
  for (std::size_t i = 0; i < grown.size(); ++i) {
    const std::size_t held = grown[i].buffer->Capacity();
    if (grown[i].buffer == &grower || held < after) continue;
    if (chosen == grown.size() || held > grown[chosen].buffer->Capacity()) chosen = i;
  }
  return chosen;
}

bool Recycler::Grow(InputBuffer& buffer, Exchange& owner) {
  const std::size_t capacity = buffer.Capacity();
  const bool standard = capacity == InputBuffer::kStandardCapacity;
  // A grown buffer is counted whole, a standard one not at all.
  const std::size_t more = standard ? capacity * 2 : capacity;
  while (!budget_.TryTake(more)) {
    const std::size_t victim = ChooseShed(grown_, buffer);
    if (victim == grown_.size()) {
      Shed(owner);
      return false;
    }
    // Its buffer comes back through Release, which takes it off the list.
    Shed(*grown_[victim].owner);
    shed_waiting_ = true;
  }
  buffer.Grow();
  if (standard) grown_.push_back({&buffer, &owner});
  return true;
}

void Recycler::Shed(Exchange& exchange) {
  exchange.Shed();
  ReportShed(budget_.Bound());
}

std::string* Recycler::AcquireOutput() {
  if (free_outputs_.empty()) return new std::string();
  std::string* output = free_outputs_.back().release();
  free_outputs_.pop_back();
  return output;
}

void Recycler::Release(std::string* output) {
  if (output == nullptr) return;
  if (output->capacity() > kKeptOutputCapacity || free_outputs_.size() >= kKeptFree) {
    delete output;
    return;
  }
  output->clear();
  free_outputs_.emplace_back(output);
}

}  // namespace chirp::server

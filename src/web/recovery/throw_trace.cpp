#include "web/recovery/throw_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace chirp::web {
namespace {

constexpr std::size_t kMaxFrames = 128;

// Exception objects allocated so far, counted by address in a few shared counters: a record
// whose counter has moved on since its throw may name an object that was freed and whose
// memory now holds another exception, even one of the same type. An unrelated allocation that
// shares the counter only makes the record look stale, which is safe.
constexpr std::size_t kAllocationCounters = 128;
std::atomic<std::uint32_t> allocations[kAllocationCounters];

std::atomic<std::uint32_t>& AllocationsAt(const void* object) {
  return allocations[(reinterpret_cast<std::uintptr_t>(object) >> 4) % kAllocationCounters];
}

// Plain zero-initialised data: static thread-local storage, no constructor, no heap.
struct ThrownFrames {
  void* pcs[kMaxFrames];
  std::size_t count;
  // What the throw routine received, to tell the record's own exception from a later one.
  void* object;
  const std::type_info* type;
  std::uint32_t allocations_at_object;
};
thread_local ThrownFrames thrown;

// Records return addresses from the frame that returns to `start` outward.
struct Walk {
  void** pcs;
  std::size_t capacity;
  const void* start;
  std::size_t count = 0;
  bool started = false;
};

_Unwind_Reason_Code RecordFrame(_Unwind_Context* context, void* arg) noexcept {
  auto* walk = static_cast<Walk*>(arg);
  const std::uintptr_t pc = _Unwind_GetIP(context);
  if (!walk->started) {
    if (reinterpret_cast<const void*>(pc) != walk->start) return _URC_NO_REASON;
    walk->started = true;
  }
  if (pc == 0 || walk->count == walk->capacity) return _URC_END_OF_STACK;
  walk->pcs[walk->count++] = reinterpret_cast<void*>(pc);
  return _URC_NO_REASON;
}

// The address of the exception object being handled, as the throw routine received it.
// std::exception_ptr has no accessor for it, but under the Itanium C++ ABI, which both
// libstdc++ and libc++ follow, that address is all it holds.
const void* CurrentExceptionObject() {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const std::exception_ptr current = std::current_exception();
  const void* object;
  std::memcpy(&object, &current, sizeof object);
  return object;
}

void* ResolveRuntime(const char* name) noexcept {
  void* original = dlsym(RTLD_NEXT, name);
  if (original == nullptr) {
    static constexpr char kMessage[] = "chirp: a routine of the C++ runtime cannot be found: ";
    (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    (void)!write(STDERR_FILENO, name, std::strlen(name));
    (void)!write(STDERR_FILENO, "\n", 1);
    std::abort();
  }
  return original;
}

using AllocateFunction = void* (*)(std::size_t);
using ThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));

}  // namespace

std::span<void* const> ThrownStack() { return {thrown.pcs, thrown.count}; }

std::span<void* const> ThrownStackOfCurrentException() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr || thrown.type == nullptr || *type != *thrown.type) return {};
  if (CurrentExceptionObject() != thrown.object) return {};
  if (AllocationsAt(thrown.object).load(std::memory_order_relaxed) != thrown.allocations_at_object) return {};
  return ThrownStack();
}

void ClearThrownStack() {
  thrown.count = 0;
  thrown.object = nullptr;
  thrown.type = nullptr;
}

std::vector<void*> StackFrom(const void* return_address) {
  std::vector<void*> pcs(kMaxFrames);
  Walk walk{pcs.data(), pcs.size(), return_address};
  _Unwind_Backtrace(RecordFrame, &walk);
  pcs.resize(walk.count);
  return pcs;
}

}  // namespace chirp::web

// Every exception object, thrown or made by std::make_exception_ptr, is allocated here first,
// so that a record naming a freed object whose memory was reused can be told apart.
extern "C" __attribute__((visibility("default"))) void* __cxa_allocate_exception(std::size_t size) noexcept {
  using namespace chirp::web;
  static const auto runtime_allocate = reinterpret_cast<AllocateFunction>(ResolveRuntime("__cxa_allocate_exception"));
  void* object = runtime_allocate(size);
  AllocationsAt(object).fetch_add(1, std::memory_order_relaxed);
  return object;
}

// Every throw expression, ours and those compiled into libstdc++ (which calls this, as it calls
// the allocation above, through its PLT), lands here first. The walk starts at this function's
// own frame; the record begins at the frame this call returns to, the raising function's.
// Default visibility keeps both definitions exported from the executable even under
// -fvisibility=hidden; the dynamic linker then binds the libraries' calls to them.
extern "C" __attribute__((noreturn, visibility("default"))) void __cxa_throw(
    void* exception, std::type_info* type, void (*destroy)(void*)) {
  using namespace chirp::web;
  thrown.object = exception;
  thrown.type = type;
  thrown.allocations_at_object = AllocationsAt(exception).load(std::memory_order_relaxed);
  Walk walk{thrown.pcs, kMaxFrames, __builtin_return_address(0)};
  _Unwind_Backtrace(RecordFrame, &walk);
  thrown.count = walk.count;
  static const auto runtime_throw = reinterpret_cast<ThrowFunction>(ResolveRuntime("__cxa_throw"));
  runtime_throw(exception, type, destroy);
  __builtin_unreachable();
}

#include "web/throw_trace.h"

#include <dlfcn.h>
#include <unistd.h>
#include <unwind.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <typeinfo>

namespace chirp::web {
namespace {

constexpr std::size_t kMaxFrames = 128;

// Plain zero-initialised data: static thread-local storage, no constructor, no heap.
struct ThrownFrames {
  void* pcs[kMaxFrames];
  std::size_t count;
};
thread_local ThrownFrames thrown;

struct Walk {
  int skip;
};

_Unwind_Reason_Code RecordFrame(_Unwind_Context* context, void* arg) noexcept {
  auto* walk = static_cast<Walk*>(arg);
  if (walk->skip > 0) {
    --walk->skip;
    return _URC_NO_REASON;
  }
  const std::uintptr_t pc = _Unwind_GetIP(context);
  if (pc == 0 || thrown.count == kMaxFrames) return _URC_END_OF_STACK;
  thrown.pcs[thrown.count++] = reinterpret_cast<void*>(pc);
  return _URC_NO_REASON;
}

using ThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));

ThrowFunction ResolveRuntimeThrow() noexcept {
  auto original = reinterpret_cast<ThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (original == nullptr) {
    static constexpr char kMessage[] = "chirp: the runtime's __cxa_throw cannot be found\n";
    (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    std::abort();
  }
  return original;
}

}  // namespace

std::span<void* const> ThrownStack() { return {thrown.pcs, thrown.count}; }

void ClearThrownStack() { thrown.count = 0; }

}  // namespace chirp::web

// Every throw expression, ours and those compiled into libstdc++ (which calls this through its
// PLT), lands here first. The walk starts at this function's own frame, which is skipped, so the
// record begins with the raising function. Default visibility keeps the definition exported
// from the executable even under -fvisibility=hidden; the dynamic linker then binds the
// libraries' calls to it.
extern "C" [[noreturn]] __attribute__((visibility("default"))) void __cxa_throw(
    void* exception, std::type_info* type, void (*destroy)(void*)) {
  using namespace chirp::web;
  thrown.count = 0;
  Walk walk{1};
  _Unwind_Backtrace(RecordFrame, &walk);
  static const ThrowFunction runtime_throw = ResolveRuntimeThrow();
  runtime_throw(exception, type, destroy);
  __builtin_unreachable();
}

/*
 * Packs an object's address and a completion kind into one integer and splits them again.
 */
#include "server/uring/completion.h"

namespace chirp::server {

namespace {
constexpr std::uint64_t kKindMask = 7;
}  // namespace

// An object at 0x1000 with kAccept (3) gives 0x1003; the low three bits return 3, the rest 0x1000.
std::uint64_t CompletionTag(const void* object, Completion kind) {
  return reinterpret_cast<std::uintptr_t>(object) | static_cast<std::uint64_t>(kind);
}

Completion KindOf(std::uint64_t user_data) { return static_cast<Completion>(user_data & kKindMask); }

void* ObjectOf(std::uint64_t user_data) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(user_data & ~kKindMask));
}

}  // namespace chirp::server

// What a completion of an io_uring loop belongs to: the kind in the low bits of its user
// data, the object (a connection, the acceptor, the loop) above them. Every object that
// submits is aligned to at least 8 bytes, which leaves those bits free.
#pragma once

#include <cstdint>

namespace chirp::server {

enum class Completion : std::uint64_t { kNone = 0, kReceive, kSend, kAccept, kRetry, kEnd };

// Inline: every completion of every request is tagged and read back through these.
inline constexpr std::uint64_t kCompletionKindMask = 7;

inline std::uint64_t CompletionTag(const void* object, Completion kind) {
  return reinterpret_cast<std::uintptr_t>(object) | static_cast<std::uint64_t>(kind);
}

inline Completion KindOf(std::uint64_t user_data) { return static_cast<Completion>(user_data & kCompletionKindMask); }

inline void* ObjectOf(std::uint64_t user_data) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(user_data & ~kCompletionKindMask));
}

}  // namespace chirp::server

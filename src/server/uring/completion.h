// What a completion of an io_uring loop belongs to: the kind in the low bits of its user
// data, the object above them: the connection for a receive or a send, the accept's own
// slot (UringAcceptor::Accept) for an accept, the acceptor for its pause after a failure,
// the loop for the end of serving, and none for entries whose success is not reported
// (UringLoop::Quiet). Every object a completion is tagged with is aligned to at least
// 8 bytes, which leaves those bits free.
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

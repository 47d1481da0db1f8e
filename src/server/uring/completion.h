// What a completion of an io_uring loop belongs to: the kind in the low bits of its user
// data, the object (a connection, the acceptor, the loop) above them. Every object that
// submits is aligned to at least 8 bytes, which leaves those bits free.
#pragma once

#include <cstdint>

namespace chirp::server {

enum class Completion : std::uint64_t { kNone = 0, kReceive, kSend, kAccept, kRetry, kEnd };

std::uint64_t CompletionTag(const void* object, Completion kind);
Completion KindOf(std::uint64_t user_data);
void* ObjectOf(std::uint64_t user_data);

}  // namespace chirp::server

// The call stack at the most recent throw on each thread, recorded by taking over the
// runtime's throw entry point (__cxa_throw), so a catch site can report where an exception
// was raised rather than where it was caught.
#pragma once

#include <span>

namespace chirp::web {

// The return addresses recorded by the most recent throw on the calling thread, innermost
// first: the first is the return address of the raising function's call into the runtime's
// throw routine (looked up at address - 1 it names the throw expression), then its caller's
// return address, and so on (at most 128). Empty when nothing was thrown since the last clear.
// A later throw on the same thread, even one caught internally, replaces the record, so read
// it first thing in the catch block. `throw;` and std::rethrow_exception keep it.
std::span<void* const> ThrownStack();

// Forgets the record of the calling thread.
void ClearThrownStack();

}  // namespace chirp::web

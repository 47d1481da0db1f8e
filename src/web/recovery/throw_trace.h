// The call stack at the most recent throw on each thread, recorded by taking over the
// runtime's throw entry point (__cxa_throw, and __cxa_allocate_exception to notice reused
// exception memory), so a catch site can report where an exception was raised rather than
// where it was caught.
#pragma once

#include <span>
#include <vector>

namespace chirp::web {

// The return addresses recorded by the most recent throw on the calling thread, innermost
// first: the first is the return address of the raising function's call into the runtime's
// throw routine (looked up at address - 1 it names the throw expression), then its caller's
// return address, and so on (at most 128). Empty when nothing was thrown since the last clear.
// A later throw on the same thread, even one caught internally, replaces the record, so read
// it first thing in the catch block. `throw;` and std::rethrow_exception keep it.
std::span<void* const> ThrownStack();

// ThrownStack(), when that record was made by the throw of the exception being handled on the
// calling thread: the same object, of the same type, and no exception allocated at its address
// since (the memory of a freed exception is soon reused, often for one of the same type).
// Empty otherwise, as for an exception thrown on another thread and rethrown here
// (std::rethrow_exception, std::future::get) or one made by std::make_exception_ptr, which
// never passes through the throw routine. Call it in a catch block, before anything there can
// throw.
std::span<void* const> ThrownStackOfCurrentException();

// Forgets the record of the calling thread.
void ClearThrownStack();

// The calling thread's stack as it is now, in the form of ThrownStack(), from the frame whose
// return address is `return_address` outward, so the caller's own frames are left out. Empty
// when no frame of the stack has that return address.
std::vector<void*> StackFrom(const void* return_address);

}  // namespace chirp::web

// The running of a server's event loops, each on a thread of its own, named for it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"

namespace chirp::server {

// Runs `run(i)` for each of `count` loops, each on a thread of its own (the first on the
// calling thread), calls `ready` once every thread has started, and returns once all have
// returned. Loop i's thread is named "chirp-loop-i", so that top -H, perf and /proc tell the
// loops apart; the calling thread keeps the program's name, which ps and pgrep show. Before
// any thread starts, malloc is held to kMallocArenas, and each thread gets a stack of
// kLoopStackBytes. A thread
// that cannot be started ends serving: `fail` gets the error, `ready` is not called, and the
// loops started meanwhile, loop 0 among them, run until they see the end.
void RunLoops(std::size_t count, const std::function<void(std::size_t)>& run, const std::function<void()>& ready,
              const std::function<void(base::ErrorPtr)>& fail);

// The name of loop i's thread (i > 0): at most the kernel's 15 characters.
std::string LoopThreadName(std::size_t i);

// The stack of each loop thread but the main one. A thread's default stack is the stack
// limit's size (8 MiB here): address space reserved for every loop though never used, which
// an address-space limit (ulimit -v, LimitAS=) counts in full. A loop's deepest path is a
// request whose handler fails and whose failure report walks the stack: the whole test suite,
// failure reports among it, passes with loop stacks of 64 KiB, a sixteenth of this.
inline constexpr std::size_t kLoopStackBytes = 1024 * 1024;

// The malloc arenas the process allocates from, at most. glibc gives each new thread that
// allocates an arena of its own, reserving 64 MiB of address space each (900 MiB for fifteen
// loops). A loop allocates nothing per request (its pools recycle what requests need), and
// per-thread caches take the small allocations, so the loops share one.
inline constexpr int kMallocArenas = 1;

}  // namespace chirp::server

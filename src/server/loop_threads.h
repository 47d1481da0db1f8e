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
// loops apart; the calling thread keeps the program's name, which ps and pgrep show. A thread
// that cannot be started ends serving: `fail` gets the error, `ready` is not called, and the
// loops started meanwhile, loop 0 among them, run until they see the end.
void RunLoops(std::size_t count, const std::function<void(std::size_t)>& run, const std::function<void()>& ready,
              const std::function<void(base::ErrorPtr)>& fail);

// The name of loop i's thread (i > 0): at most the kernel's 15 characters.
std::string LoopThreadName(std::size_t i);

}  // namespace chirp::server

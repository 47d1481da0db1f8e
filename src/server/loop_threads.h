// The running of a server's event loops, each on a thread of its own.
#pragma once

#include <cstddef>
#include <functional>

namespace chirp::server {

// Runs `run(i)` for each of `count` loops, each on a thread of its own (the first on the
// calling thread), calls `ready` once every thread has started, and returns once all
// have returned.
void RunLoops(std::size_t count, const std::function<void(std::size_t)>& run, const std::function<void()>& ready);

}  // namespace chirp::server

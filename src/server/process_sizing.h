// How large the process's serving is: how many event loops it runs and how much memory their
// connections may hold for request input, from the CPUs and memory it may really use.
#pragma once

#include <cstddef>

namespace chirp::server {

// The number of CPUs in this process's affinity mask (at least 1).
unsigned AffinityCpuCount();

// The CPUs the process may really use: its affinity mask, or fewer where its cgroup's CPU
// quota allows less time than that (rounded down to whole CPUs, at least one). Loops beyond
// the quota, a loop for its fraction among them, would spend the period's time early and
// then all wait throttled, each holding its connections.
unsigned UsableCpuCount();

// The bound on the memory connections hold for request input (see InputBoundFor): half the
// lowest memory limit on the process's cgroup path, or half the physical memory without one.
std::size_t InputMemoryBound();

}  // namespace chirp::server

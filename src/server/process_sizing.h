// How large the process's serving is: how many event loops it runs and how much memory their
// connections may hold for request input, from the CPUs and memory it may really use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace chirp::server {

// The number of CPUs in this process's affinity mask (at least 1).
unsigned AffinityCpuCount();

// The CPUs the process may really use: its affinity mask, or fewer where its cgroup's CPU
// quota allows less time than that (rounded down to whole CPUs, at least one). Loops beyond
// the quota, a loop for its fraction among them, would spend the period's time early and
// then all wait throttled, each holding its connections.
unsigned UsableCpuCount();

// The bound on the memory connections hold for request input (see InputBoundFor): half the
// lowest of the memory limits on the process's cgroup path, the physical memory, and what an
// address-space limit leaves (AddressSpaceLeft) for a process about to start `loops` loops.
std::size_t InputMemoryBound(unsigned loops);

// What the process's address-space limit (RLIMIT_AS: ulimit -v, systemd's LimitAS=) leaves
// for memory that grows with clients: the limit less what the process has mapped now (its
// program and libraries, the loops' rings and buffers) and the stacks of the loop threads
// it is about to start. Nothing without a limit.
std::optional<std::uint64_t> AddressSpaceLeft(unsigned loops);
// The same from a `limit` and what is `mapped`: 0 when those take it all.
std::uint64_t AddressSpaceLeftFor(std::uint64_t limit, std::uint64_t mapped, unsigned loops);

}  // namespace chirp::server

#include "server/process_sizing.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "server/cgroup_limits.h"
#include "server/http1/input_budget.h"
#include "server/loop_threads.h"

namespace chirp::server {

unsigned AffinityCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

std::size_t InputMemoryBound(unsigned loops) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  const std::uint64_t physical =
      pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
  return InputBoundFor(OwnCgroupLimits().memory_bytes, physical, AddressSpaceLeft(loops));
}

std::uint64_t AddressSpaceLeftFor(std::uint64_t limit, std::uint64_t mapped, unsigned loops) {
  // Each thread's stack comes with a guard page below it.
  const std::uint64_t stacks =
      loops > 1 ? std::uint64_t{loops - 1} * (kLoopStackBytes + static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE))) : 0;
  const std::uint64_t reserved = mapped + stacks;
  return limit > reserved ? limit - reserved : 0;
}

std::optional<std::uint64_t> AddressSpaceLeft(unsigned loops) {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  // The first figure of statm is the process's mapped size in pages (VmSize). Unreadable (no
  // /proc), the bound is taken from the limit alone, which is still far below no bound.
  std::uint64_t mapped_pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%" SCNu64, &mapped_pages) != 1) mapped_pages = 0;
    std::fclose(statm);
  }
  return AddressSpaceLeftFor(limit.rlim_cur, mapped_pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)), loops);
}

unsigned UsableCpuCount() {
  const unsigned affinity = AffinityCpuCount();
  const std::optional<unsigned> quota = OwnCgroupLimits().cpus;
  return quota ? std::min(affinity, *quota) : affinity;
}

}  // namespace chirp::server

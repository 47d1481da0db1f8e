#include "server/process_sizing.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "server/cgroup_limits.h"
#include "server/http1/input_budget.h"

namespace chirp::server {

unsigned AffinityCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

std::size_t InputMemoryBound() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  const std::uint64_t physical =
      pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
  return InputBoundFor(OwnCgroupLimits().memory_bytes, physical);
}

unsigned UsableCpuCount() {
  const unsigned affinity = AffinityCpuCount();
  const std::optional<unsigned> quota = OwnCgroupLimits().cpus;
  return quota ? std::min(affinity, *quota) : affinity;
}

}  // namespace chirp::server

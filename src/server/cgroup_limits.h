// The limits the process's control groups put on it: how many CPUs of time it may use, and
// how much memory. A container's --cpus, a Kubernetes CPU limit or systemd's CPUQuota= leave
// the affinity mask whole and only throttle the group, so a program that sizes itself by the
// mask alone runs more threads than it gets time for; the same goes for memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace chirp::server {

struct CgroupLimits {
  // The CPU quota as whole CPUs: quota over period, rounded down, at least 1, so that as
  // many loops as these CPUs are not throttled by the quota while busy (below one CPU the
  // one loop still is). The lowest quota of the process's group and its ancestors; nothing
  // when none has one.
  std::optional<unsigned> cpus;
  // The lowest memory limit on the group's path, in bytes; nothing when none has one.
  std::optional<std::uint64_t> memory_bytes;
};

// A whole file's text by its path, or nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The limits as `read` gives the files: /proc/self/cgroup names the process's group in each
// hierarchy, /proc/self/mountinfo where each hierarchy (and which part of it) is mounted,
// and the limit files of the group and of its ancestors up to that mount give the limits:
// cgroup v2's cpu.max and memory.max under the unified mount, or v1's cpu.cfs_quota_us and
// cpu.cfs_period_us under the cpu controller's mount and memory.stat's
// hierarchical_memory_limit (the ancestors already folded in) under the memory
// controller's. A controller bound to a v1 hierarchy is read there, any other from v2. A
// file that is missing or unreadable sets no limit: a group without a controller has none.
CgroupLimits ReadCgroupLimits(const FileReader& read);

// The limits of this process, from its real files.
CgroupLimits OwnCgroupLimits();

}  // namespace chirp::server

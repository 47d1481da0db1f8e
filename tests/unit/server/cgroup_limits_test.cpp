// The cgroup limits as the kernel's files give them: which group of which hierarchy, mounted
// where, and the lowest limit on the way up.
#include "server/cgroup_limits.h"

#include <gtest/gtest.h>

#include <map>

namespace chirp::server {
namespace {

// This machine's kind: v1 controllers, each on a mount of its own, and a unified mount
// without controllers.
constexpr const char* kHybridMounts =
    "22 27 0:21 / /sys rw,relatime - sysfs sysfs rw\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime shared:9 - cgroup cgroup rw,cpu\n"
    "33 31 0:30 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
    "34 31 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// The fourth field is the group at the mount's root and the fifth the mount point. With a root of
// "/", a group's whole path follows the mount point: "0::/a/b" gives /sys/fs/cgroup/a/b.
constexpr const char* kUnifiedMount = "30 24 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";

// One process as the kernel would describe it, with the limits expected for it. The cases below
// are filled by position, so the order of the fields matters.
struct Case {
  const char* name;
  // When empty, Read() leaves the file missing instead of offering one with no content; the same
  // holds for mountinfo.
  std::string cgroup;     // /proc/self/cgroup
  std::string mountinfo;  // /proc/self/mountinfo
  // Limit files by absolute path, as built from the mount point and the group's path below the
  // mount's root. A path not listed here reads as a missing file.
  std::map<std::string, std::string> files;
  // nullopt expects that no limit is found, which is different from a limit of zero.
  std::optional<unsigned> cpus;
  std::optional<std::uint64_t> memory;
};

// The limits ReadCgroupLimits finds in a case's files.
CgroupLimits Read(const Case& c) {
  // A copy, because the case is const and the two /proc files are added next to its limit files.
  std::map<std::string, std::string> files = c.files;
  if (!c.cgroup.empty()) files["/proc/self/cgroup"] = c.cgroup;
  if (!c.mountinfo.empty()) files["/proc/self/mountinfo"] = c.mountinfo;
  // Every read goes to the map, so the limits of the machine running the test play no part. The
  // lambda refers to the local map and is good only during this call.
  return ReadCgroupLimits([&](const std::string& path) -> std::optional<std::string> {
    auto file = files.find(path);
    if (file == files.end()) return std::nullopt;
    return file->second;
  });
}

// Each case gives the smallest limit from the group up to the mount's root. In the first, 150000
// over 100000 is 1.5 CPUs, so 1, and the parent's 536870912 bytes win over the group's 1073741824.
TEST(ReadCgroupLimits, TheLowestLimitOnTheGroupsPath) {
  // Paths are resolved against the mount's root: group /kubepods/pod1/c1 under root /kubepods/pod1
  // is read at /sys/fs/cgroup/c1. The root has to match whole path components: /abc begins the
  // string /abcdef but is not its parent, and taking it would find 1 CPU under /mnt/elsewhere
  // where 2 are expected. In mountinfo a space is written \040, while the files' keys have the
  // real space. Where memory.stat has no hierarchical_memory_limit line, the limit comes from
  // memory.limit_in_bytes.
  const Case cases[] = {
      {"v2, the group's quota rounded down, the parent's lower memory limit",
       "0::/system.slice/chirp.service\n",
       kUnifiedMount,
       {{"/sys/fs/cgroup/system.slice/chirp.service/cpu.max", "150000 100000\n"},
        {"/sys/fs/cgroup/system.slice/chirp.service/memory.max", "1073741824\n"},
        {"/sys/fs/cgroup/system.slice/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/system.slice/memory.max", "536870912\n"}},
       1u,
       536870912u},
      {"v2, an ancestor's quota below the group's; a quota under one CPU is one",
       "0::/a/b\n",
       kUnifiedMount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "20000 100000\n"},
        {"/sys/fs/cgroup/a/b/memory.max", "max\n"}},
       1u,
       std::nullopt},
      {"v2, no quota and no limit anywhere",
       "0::/user.slice\n",
       kUnifiedMount,
       {{"/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/user.slice/memory.max", "max\n"}},
       std::nullopt,
       std::nullopt},
      {"v2 in a container: the mount's root is the container's group",
       "0::/kubepods/pod1/c1\n",
       "30 24 0:26 /kubepods/pod1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/c1/cpu.max", "250000 100000\n"}, {"/sys/fs/cgroup/cpu.max", "300000 100000\n"},
        {"/sys/fs/cgroup/memory.max", "268435456\n"}},
       2u,
       268435456u},
      {"v1 cpu on a mount of its own; memory.stat's hierarchical limit wins over the group's own",
       "12:memory:/svc\n4:cpu:/svc\n3:cpuacct:/svc\n0::/\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/cpu/svc/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/svc/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/memory/svc/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/sys/fs/cgroup/memory/svc/memory.stat", "cache 0\nhierarchical_memory_limit 104857600\ntotal_rss 0\n"}},
       1u,
       104857600u},
      {"v1 without limits: a quota of -1 and the page counter's most",
       "4:memory:/\n3:cpu:/\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/memory/memory.stat", "hierarchical_memory_limit 9223372036854771712\n"}},
       std::nullopt,
       std::nullopt},
      {"v1 cpu,cpuacct together, in a container whose mount's root is a prefix of the group",
       "5:cpu,cpuacct:/docker/abc/job\n4:memory:/docker/abc\n",
       "40 31 0:29 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n"
       "41 31 0:30 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "350000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/memory/memory.stat", "rss 0\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "2147483648\n"}},
       3u,
       2147483648u},
      {"a mount whose root is not on the group's path, then one that is; a space in the mount point",
       "0::/abcdef\n",
       "29 24 0:26 /abc /mnt/elsewhere rw - cgroup2 cgroup2 rw\n"
       "30 24 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/mnt/elsewhere/def/cpu.max", "100000 100000\n"}, {"/sys/fs/my cgroup/abcdef/cpu.max", "200000 100000\n"}},
       2u,
       std::nullopt},
      {"the group outside every mount the process sees: no limit read",
       "0::/other\n",
       "30 24 0:26 /mine /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       std::nullopt,
       std::nullopt},
      {"malformed limit files set no limit",
       "0::/g\n",
       kUnifiedMount,
       {{"/sys/fs/cgroup/g/cpu.max", "100000\n"}, {"/sys/fs/cgroup/cpu.max", "0 100000\n"},
        {"/sys/fs/cgroup/g/memory.max", "12 KiB\n"}},
       std::nullopt,
       std::nullopt},
      {"no cgroup files at all", "", "", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    CgroupLimits limits = Read(c);
    // Optionals are equal when both are empty or both hold the same value, so a limit found where
    // none is expected fails too. EXPECT lets the remaining cases run, and the name tells which
    // one failed.
    EXPECT_EQ(limits.cpus, c.cpus) << c.name;
    EXPECT_EQ(limits.memory_bytes, c.memory) << c.name;
  }
}

// A loop per whole CPU of the quota, at least one: a loop for a fraction would share the
// group's time with the others and leave them all throttled part of each period, holding
// their connections.
TEST(ReadCgroupLimits, TheQuotaInWholeCpusRoundedDownAtLeastOne) {
  struct Quota {
    std::int64_t quota_us;
    std::int64_t period_us;
    // The quota divided by the period as integers, raised to 1 when that gives 0: 390000 over
    // 100000 is 3, 1000 over 100000 is 1.
    unsigned cpus;
  };
  // The rows sit on both sides of a whole CPU: 199999 gives 1 and 200000 gives 2. Those with other
  // periods show that the ratio counts, not the quota alone: 250000 is 2 CPUs over 100000 but 1
  // over 1000000.
  const Quota quotas[] = {
      {1000, 100000, 1},     {50000, 100000, 1},  {99999, 100000, 1},   {100000, 100000, 1},
      {150000, 100000, 1},   {199999, 100000, 1}, {200000, 100000, 2},  {250000, 100000, 2},
      {390000, 100000, 3},   {800000, 100000, 8}, {75000, 50000, 1},    {250000, 1000000, 1},
      {2500000, 1000000, 2}, {30000, 10000, 3},
  };
  for (const Quota& q : quotas) {
    const std::string quota = std::to_string(q.quota_us);
    const std::string period = std::to_string(q.period_us);
    // In v2 one file holds both numbers, quota first, separated by a space.
    const Case v2{"v2",
                  "0::/g\n",
                  kUnifiedMount,
                  {{"/sys/fs/cgroup/g/cpu.max", quota + " " + period + "\n"}},
                  q.cpus,
                  std::nullopt};
    // In v1 the quota and the period are files of their own, under the cpu controller's mount. The
    // "0::/" line also puts the process in the unified hierarchy, which has no cpu.max here, so
    // the v1 files have to supply the limit.
    const Case v1{"v1",
                  "4:cpu:/g\n0::/\n",
                  kHybridMounts,
                  {{"/sys/fs/cgroup/cpu/g/cpu.cfs_quota_us", quota + "\n"},
                   {"/sys/fs/cgroup/cpu/g/cpu.cfs_period_us", period + "\n"}},
                  q.cpus,
                  std::nullopt};
    for (const Case& c : {v2, v1}) {
      // Both forms of the same quota must give the same count. The message names the form and the
      // numbers, since all rows share this one check.
      EXPECT_EQ(Read(c).cpus, c.cpus) << c.name << ": " << quota << " over " << period;
    }
  }
}

}  // namespace
}  // namespace chirp::server

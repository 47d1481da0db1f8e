#include "server/cgroup_limits.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace chirp::server {

namespace {

constexpr std::string_view kSpace = " \t\n";

// The lines of a text, without their line feeds.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

bool HasToken(std::string_view list, std::string_view token) {
  for (std::string_view item : Split(list, ',')) {
    if (item == token) return true;
  }
  return false;
}

// A whole decimal number (a leading minus allowed), white space around it ignored.
std::optional<std::int64_t> Number(std::string_view text) {
  text = base::Trim(text, kSpace);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// mountinfo writes space, tab, line feed and backslash in paths as a backslash and three
// octal digits.
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      std::string_view digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The folders of the process's group for one controller, the group first and the mount's
// root last; empty when the group is not under a mount this process sees.
std::vector<std::string> GroupFolders(std::string_view cgroup, std::string_view mountinfo,
                                      std::string_view controller) {
  // The group's path in the hierarchy that carries the controller, and whether that is a v1
  // one. Bound to a v1 hierarchy, the controller is missing from the unified one.
  std::optional<std::string_view> v1_path;
  std::optional<std::string_view> v2_path;
  for (std::string_view line : Lines(cgroup)) {
    std::size_t first = line.find(':');
    std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      v2_path = path;
    } else if (HasToken(controllers, controller)) {
      v1_path = path;
    }
  }
  const bool v1 = v1_path.has_value();
  const std::optional<std::string_view> path = v1 ? v1_path : v2_path;
  if (!path || !path->starts_with('/')) return {};

  for (std::string_view line : Lines(mountinfo)) {
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::vector<std::string_view> fields = Split(line.substr(0, dash), ' ');
    std::vector<std::string_view> tail = Split(line.substr(dash + 3), ' ');
    if (fields.size() < 5 || tail.size() < 3) continue;
    if (tail[0] != (v1 ? "cgroup" : "cgroup2")) continue;
    if (v1 && !HasToken(tail[2], controller)) continue;
    // The mount shows the hierarchy from its root folder down: in a container that is often
    // the container's own group, which the process's path then begins with.
    const std::string root = Unescape(fields[3]);
    const std::string mount_point = Unescape(fields[4]);
    std::string_view below = *path;
    if (root != "/") {
      if (!below.starts_with(root) || (below.size() > root.size() && below[root.size()] != '/')) continue;
      below.remove_prefix(root.size());
    }
    // Walking up ends at the mount's root: the process sees no ancestor above it.
    std::vector<std::string> folders{mount_point};
    std::string folder = mount_point == "/" ? "" : mount_point;
    for (std::string_view name : Split(below, '/')) {
      if (name.empty()) continue;
      folder += '/';
      folder += name;
      folders.push_back(folder);
    }
    std::reverse(folders.begin(), folders.end());
    return folders;
  }
  return {};
}

// Quota over period rounded down, at least 1. A loop per CPU of the quota's fraction too
// (two for 1.5 CPUs) would have the loops spend the period's time before it ends and all wait
// throttled, their connections with them, for the rest of it; one fewer loop leaves the
// fraction unused but never waits. Under one CPU a busy loop is still throttled.
std::optional<unsigned> WholeCpus(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  std::int64_t cpus = *quota / *period;
  return static_cast<unsigned>(std::clamp<std::int64_t>(cpus, 1, std::numeric_limits<unsigned>::max()));
}

template <typename T>
void KeepLowest(std::optional<T>& lowest, std::optional<T> value) {
  if (value && (!lowest || *value < *lowest)) lowest = value;
}

std::optional<unsigned> CpuLimit(const std::vector<std::string>& folders, const FileReader& read) {
  std::optional<unsigned> lowest;
  for (const std::string& folder : folders) {
    if (std::optional<std::string> max = read(folder + "/cpu.max")) {
      // "max 100000" when there is no quota, "50000 100000" for half a CPU.
      std::string_view text = base::Trim(*max, kSpace);
      std::size_t space = text.find(' ');
      if (space != std::string_view::npos && text.substr(0, space) != "max") {
        KeepLowest(lowest, WholeCpus(Number(text.substr(0, space)), Number(text.substr(space + 1))));
      }
    } else if (std::optional<std::string> quota = read(folder + "/cpu.cfs_quota_us")) {
      // -1 when there is no quota.
      std::optional<std::string> period = read(folder + "/cpu.cfs_period_us");
      KeepLowest(lowest, WholeCpus(Number(*quota), period ? Number(*period) : std::nullopt));
    }
  }
  return lowest;
}

// A v1 group without a limit reports the most its page counter holds (about 2^63 bytes); no
// real limit comes near it.
constexpr std::int64_t kV1Unlimited = std::int64_t{1} << 62;

std::optional<std::uint64_t> Bytes(std::optional<std::int64_t> value) {
  if (!value || *value < 0 || *value >= kV1Unlimited) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

std::optional<std::uint64_t> MemoryLimit(const std::vector<std::string>& folders, const FileReader& read) {
  if (folders.empty()) return std::nullopt;
  if (std::optional<std::string> stat = read(folders.front() + "/memory.stat")) {
    for (std::string_view line : Lines(*stat)) {
      if (line.starts_with("hierarchical_memory_limit ")) return Bytes(Number(line.substr(26)));
    }
  }
  std::optional<std::uint64_t> lowest;
  for (const std::string& folder : folders) {
    if (std::optional<std::string> max = read(folder + "/memory.max")) {
      // "max" when there is no limit.
      if (base::Trim(*max, kSpace) != "max") KeepLowest(lowest, Bytes(Number(*max)));
    } else if (std::optional<std::string> limit = read(folder + "/memory.limit_in_bytes")) {
      KeepLowest(lowest, Bytes(Number(*limit)));
    }
  }
  return lowest;
}

}  // namespace

CgroupLimits ReadCgroupLimits(const FileReader& read) {
  std::optional<std::string> cgroup = read("/proc/self/cgroup");
  std::optional<std::string> mountinfo = read("/proc/self/mountinfo");
  if (!cgroup || !mountinfo) return {};
  CgroupLimits limits;
  limits.cpus = CpuLimit(GroupFolders(*cgroup, *mountinfo, "cpu"), read);
  limits.memory_bytes = MemoryLimit(GroupFolders(*cgroup, *mountinfo, "memory"), read);
  return limits;
}

CgroupLimits OwnCgroupLimits() {
  return ReadCgroupLimits([](const std::string& path) -> std::optional<std::string> {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return std::move(text).str();
  });
}

}  // namespace chirp::server

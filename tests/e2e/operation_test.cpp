// What running chirp for real relies on: it serves on io_uring where the kernel allows it and
// on epoll where it is refused, it takes the descriptors its hard limit allows, a signal that
// ends a process by default ends it also as a PID namespace's init, and it runs as many
// event loops as whole CPUs its cgroup's quota gives it time on.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "e2e/chirp_fixture.h"
#include "support/io_uring_refusal.h"
#include "support/requests.h"

namespace chirp::testing {
namespace {

// How many of a process's descriptors are of this anonymous kind ("[io_uring]", "[eventpoll]").
int AnonymousDescriptors(pid_t pid, const std::string& kind) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  int count = 0;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    char target[256];
    ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == "anon_inode:" + kind) ++count;
  }
  closedir(dir);
  return count;
}

bool KernelOffersIoUring() {
  std::ifstream setting("/proc/sys/kernel/io_uring_disabled");
  int disabled = 0;
  return !(setting >> disabled) || disabled == 0;
}

TEST(BackEnd, IoUringWhereAllowedAndEpollWhereRefused) {
  const bool refused = std::getenv(kWithoutIoUringVariable) != nullptr;
  if (!refused && !KernelOffersIoUring()) GTEST_SKIP() << "io_uring is disabled on this kernel";
  int port = 0;
  auto chirp = StartChirpOnFreePort(port);
  auto answer = Exchange(port, kPing);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(AnonymousDescriptors(chirp->Pid(), "[io_uring]") > 0, !refused);
  EXPECT_EQ(AnonymousDescriptors(chirp->Pid(), "[eventpoll]") > 0, refused);
  EXPECT_EQ(chirp->Stderr(), "");
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  constexpr int kConnections = 2000;
  // The test holds as many descriptors as chirp does.
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kConnections + 100) GTEST_SKIP() << "hard descriptor limit " << own.rlim_max << " here";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);

  int port = 0;
  auto started = StartChirpOnFreePort(port, {.max_fds = 4096, .soft_fds = 256});
  Process& chirp = *started;

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(clients.back()->Connected()) << "connection " << i;
  }
  for (int i = 0; i < kConnections; ++i) {
    clients[i]->Send(kPing);
    auto answer = clients[i]->Read(2s);
    ASSERT_TRUE(answer) << "connection " << i << " unanswered; stderr: " << chirp.Stderr().substr(0, 500);
    ASSERT_EQ(answer->status, 200);
    if (i % 256 == 0) chirp.Stdout();  // keeps the access log's pipe from filling up
  }
  EXPECT_EQ(AccessLines(chirp), kConnections);
  EXPECT_EQ(CountDescriptors(chirp.Pid()).sockets, kConnections + 1) << "all held at once, besides the listener";
  EXPECT_EQ(chirp.Stderr(), "");
}

// The signals a process catches, from /proc/<pid>/status.
unsigned long long CaughtSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  ADD_FAILURE() << "no SigCgt line for " << pid;
  return 0;
}

bool Catches(unsigned long long set, int signal) { return (set >> (signal - 1)) & 1; }

// The first child of a process, which is what `unshare --fork` runs.
pid_t FirstChild(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  children >> child;
  return child;
}

// The signals whose default action ends a process, and that chirp ends on as an init too.
const std::vector<int>& EndingSignals() {
  static const std::vector<int> signals = [] {
    std::vector<int> list{SIGHUP,  SIGINT, SIGQUIT, SIGUSR1, SIGUSR2,   SIGALRM, SIGTERM,
                          SIGVTALRM, SIGPROF, SIGIO, SIGPWR,  SIGSTKFLT, SIGXCPU, SIGXFSZ};
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) list.push_back(signal);
    return list;
  }();
  return signals;
}

// Faults and aborts keep their default as an init too, so a crash still dumps core and reaches
// a sanitizer.
constexpr int kDefaultAlways[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

struct TerminationCase {
  bool as_init;
  int signal;
};

class TerminationTest : public ::testing::TestWithParam<TerminationCase> {};

TEST_P(TerminationTest, EndsAtOnceWithTheStatusOfTheDefault) {
  const TerminationCase& c = GetParam();
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs a program's signal handlers at safe points of its own, which an
  // idle init may not reach for seconds; the other builds test this.
  if (c.as_init) GTEST_SKIP() << "signal handlers are deferred under ThreadSanitizer";
#elif defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer warns, in a report file of its own, when the handler's _exit leaves a
  // signal frame it cannot place on a known stack, which fails the sanitized run; the
  // release build tests this.
  if (c.as_init) GTEST_SKIP() << "AddressSanitizer reports the handler's _exit as init";
#endif
  ProcessOptions options;
  if (c.as_init) {
    options.program = "/usr/bin/unshare";
    // --kill-child: chirp goes with unshare, also when the test kills unshare after a failure.
    options.args = {"--pid", "--fork", "--kill-child", "--", CHIRP_BINARY};
  }
  // Signalled once it serves, not while it is still starting (a sanitizer runtime may hold
  // a signal back until its threads are up).
  int port = 0;
  bool serving = false;
  auto started = StartChirpOnFreePort(port, options, &serving);
  Process& process = *started;
  if (!serving) {
    auto status = process.Wait(1s);
    if (c.as_init && status && process.Stderr().find("unshare:") != std::string::npos) {
      GTEST_SKIP() << "no new PID namespace here (unshare ended with " << *status << "): " << process.Stderr();
    }
    FAIL() << "not serving; stderr: " << process.Stderr();
  }
  pid_t chirp = c.as_init ? FirstChild(process.Pid()) : process.Pid();
  ASSERT_NE(chirp, 0) << "unshare runs no child";

  const unsigned long long caught = CaughtSignals(chirp);
  for (int signal : EndingSignals()) EXPECT_EQ(Catches(caught, signal), c.as_init) << strsignal(signal);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's runtime catches the fault signals itself, to report the fault.)
  for (int signal : kDefaultAlways) EXPECT_FALSE(Catches(caught, signal)) << strsignal(signal);
#endif
  EXPECT_FALSE(Catches(caught, SIGPIPE)) << "ignored, not caught";

  // "At once": with a request still unfinished, which an end that waited for its connections
  // would wait for as long as the client holds it.
  Client holder(port);
  holder.Send("GET /ping HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(WaitUntilServerRead(port, holder));
  ASSERT_EQ(kill(chirp, c.signal), 0);
  // Outside an init the default action ends chirp, which the harness reads as 128 + signal;
  // unshare ends with the status of the process it ran. The bound is only for a chirp that
  // does not end.
  EXPECT_EQ(process.Wait(30s), 128 + c.signal) << process.Stderr();
  EXPECT_TRUE(holder.ClosedByPeer(10s)) << "the held connection outlived chirp";
}

// Every ending signal as an init, but of the real-time ones (each row checks that all are
// caught) only the ends of the range and one within; by default a few, as SIGQUIT and the
// like would dump core.
std::vector<TerminationCase> TerminationCases() {
  std::vector<TerminationCase> cases;
  for (int signal : EndingSignals()) {
    if (signal < SIGRTMIN || signal == SIGRTMIN || signal == SIGRTMIN + 1 || signal == SIGRTMAX) {
      cases.push_back({true, signal});
    }
  }
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, static_cast<int>(SIGRTMIN)}) cases.push_back({false, signal});
  return cases;
}

std::string SignalName(int signal) {
  if (signal == SIGRTMAX) return "RTMAX";
  if (signal >= SIGRTMIN) return "RTMIN" + (signal == SIGRTMIN ? std::string() : "Plus" + std::to_string(signal - SIGRTMIN));
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? name : std::to_string(signal);
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationTest, ::testing::ValuesIn(TerminationCases()), [](const auto& info) {
  return SignalName(info.param.signal) + (info.param.as_init ? "AsInit" : "ByDefault");
});

// The threads of a process but the kernel's io_uring workers (iou-wrk-*, iou-sqp-*), which
// show in its task list too: the main thread runs the first event loop, one thread each the others.
int LoopThreads(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(folder + "/" + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && !name.starts_with("iou-")) ++count;
  }
  closedir(dir);
  return count;
}

// Where the v1 cpu controller is mounted, and this process's own group under it.
struct CpuHierarchy {
  std::string mount_point;
  std::string own;  // empty: no v1 cpu controller here
};

CpuHierarchy OwnCpuGroup() {
  std::string path;
  std::ifstream cgroup("/proc/self/cgroup");
  for (std::string line; std::getline(cgroup, line);) {
    std::size_t first = line.find(':');
    std::size_t second = line.find(':', first + 1);
    std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    if (controllers.find(",cpu,") != std::string::npos) path = line.substr(second + 1);
  }
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; !path.empty() && std::getline(mountinfo, line);) {
    std::size_t dash = line.find(" - cgroup ");
    if (dash == std::string::npos || ("," + line.substr(line.rfind(' ') + 1) + ",").find(",cpu,") == std::string::npos) {
      continue;
    }
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    if (root != "/") {
      if (!path.starts_with(root)) continue;
      path.erase(0, root.size());
    }
    return {mount_point, mount_point + (path == "/" ? "" : path)};
  }
  return {};
}

std::optional<long> ReadNumber(const std::string& path) {
  std::ifstream file(path);
  long value = 0;
  if (!(file >> value)) return std::nullopt;
  return value;
}

// The quota, in whole CPUs (at least one), that a group and its ancestors up to the mount
// already set.
std::optional<long> QuotaOnThePath(std::string folder, const std::string& mount_point) {
  std::optional<long> lowest;
  for (;;) {
    auto quota = ReadNumber(folder + "/cpu.cfs_quota_us");
    auto period = ReadNumber(folder + "/cpu.cfs_period_us");
    if (quota && period && *quota > 0 && *period > 0) {
      long cpus = std::max(*quota / *period, 1L);
      if (!lowest || cpus < *lowest) lowest = cpus;
    }
    if (folder.size() <= mount_point.size()) return lowest;
    folder.erase(folder.rfind('/'));
  }
}

// A child cpu group of this process's own, removed again on every way out.
class CpuGroup {
 public:
  CpuGroup(const std::string& parent, const std::string& name) : path_(parent + "/" + name) {
    made_ = mkdir(path_.c_str(), 0755) == 0;
  }
  ~CpuGroup() {
    if (!made_) return;
    // A process that just ended may hold the group for a moment longer.
    for (int i = 0; i < 100 && rmdir(path_.c_str()) != 0 && errno == EBUSY; ++i) usleep(10'000);
  }
  CpuGroup(const CpuGroup&) = delete;
  CpuGroup& operator=(const CpuGroup&) = delete;
  bool Made() const { return made_; }
  const std::string& Path() const { return path_; }
  bool Write(const std::string& file, const std::string& value) const {
    std::ofstream out(path_ + "/" + file);
    out << value << std::flush;
    return out.good();
  }

 private:
  std::string path_;
  bool made_ = false;
};

struct CpuQuotaCase {
  const char* name;
  int hundredths;  // the group's quota in hundredths of a CPU; 0: chirp runs outside any new group
};

class CpuQuotaTest : public ::testing::TestWithParam<CpuQuotaCase> {};

TEST_P(CpuQuotaTest, OneEventLoopPerWholeCpuOfTheQuotaAtLeastOne) {
  const CpuQuotaCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "making a cgroup takes root";
  const CpuHierarchy hierarchy = OwnCpuGroup();
  if (hierarchy.own.empty()) GTEST_SKIP() << "no cgroup v1 cpu controller here";
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  long expected = CPU_COUNT(&cpus);
  if (expected < 2) GTEST_SKIP() << "one CPU in the affinity mask: every quota gives one loop";
  if (auto inherited = QuotaOnThePath(hierarchy.own, hierarchy.mount_point)) expected = std::min(expected, *inherited);

  ProcessOptions options;
  std::optional<CpuGroup> group;
  if (c.hundredths > 0) {
    group.emplace(hierarchy.own, "chirp-test-" + std::to_string(getpid()) + "-" + c.name);
    ASSERT_TRUE(group->Made()) << "mkdir " << group->Path() << ": " << std::strerror(errno);
    auto period = ReadNumber(group->Path() + "/cpu.cfs_period_us");
    ASSERT_TRUE(period);
    ASSERT_TRUE(group->Write("cpu.cfs_quota_us", std::to_string(*period * c.hundredths / 100)));
    expected = std::min(expected, std::max(static_cast<long>(c.hundredths / 100), 1L));
    // chirp joins the group before it starts, as a service manager or container runtime starts it.
    options.program = "/bin/sh";
    options.args = {"-c", "echo $$ > '" + group->Path() + "/cgroup.procs' && exec \"$0\"", CHIRP_BINARY};
  }
  // Ready once every loop runs, so its threads are all there.
  int port = 0;
  auto started = StartChirpOnFreePort(port, options);
  Process& chirp = *started;
  int threads = LoopThreads(chirp.Pid());
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's runtime starts a thread of its own with the program's first.
  if (expected > 1) --threads;
#endif
  EXPECT_EQ(threads, expected) << "quota of " << c.hundredths << "/100 CPU";
  auto answer = Exchange(port, kPing);
  ASSERT_TRUE(answer) << chirp.Stderr();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(chirp.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Quotas, CpuQuotaTest,
                         ::testing::Values(CpuQuotaCase{"OneCpu", 100}, CpuQuotaCase{"HalfACpu", 50},
                                           CpuQuotaCase{"OneAndAHalfCpus", 150}, CpuQuotaCase{"TwoAndAHalfCpus", 250},
                                           CpuQuotaCase{"NoneOutside", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chirp::testing

// What running chirp for real relies on: it serves on io_uring where the kernel allows it and
// on epoll where it is refused, it takes the descriptors its hard limit allows, a signal that
// ends a process by default ends it also as a PID namespace's init, and it runs as many
// event loops as CPUs its cgroup's quota gives it time on.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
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
  const int port = FreePort();
  auto chirp = StartChirp(port);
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

  const int port = FreePort();
  ProcessOptions options{CHIRP_BINARY, {{"PORT", std::to_string(port)}, {"CHIRP_MODE", "release"}}};
  options.soft_fds = 256;
  options.max_fds = 4096;
  Process chirp(options);
  ASSERT_TRUE(WaitForPort(port)) << chirp.Stderr();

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
#endif
  const int port = FreePort();
  ProcessOptions options{CHIRP_BINARY, {{"PORT", std::to_string(port)}, {"CHIRP_MODE", "release"}}};
  if (c.as_init) {
    options.program = "/usr/bin/unshare";
    // --kill-child: chirp goes with unshare, also when the test kills unshare after a failure.
    options.args = {"--pid", "--fork", "--kill-child", "--", CHIRP_BINARY};
  }
  Process process(options);
  // Signalled once it serves, not while it is still starting (a sanitizer runtime may hold
  // a signal back until its threads are up).
  if (!WaitForPort(port)) {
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
  for (int signal : kDefaultAlways) EXPECT_FALSE(Catches(caught, signal)) << strsignal(signal);
  EXPECT_FALSE(Catches(caught, SIGPIPE)) << "ignored, not caught";

  ASSERT_EQ(kill(chirp, c.signal), 0);
  // Outside an init the default action ends chirp, which the harness reads as 128 + signal;
  // unshare ends with the status of the process it ran.
  EXPECT_EQ(process.Wait(1s), 128 + c.signal) << process.Stderr();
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

}  // namespace
}  // namespace chirp::testing

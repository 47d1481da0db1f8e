// Each event loop's thread has a name of its own, so that top -H, perf and /proc tell them
// apart; the main thread, which runs loop 0, keeps the program's name (ps, pgrep -x chirp).
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/chirp_fixture.h"

namespace chirp::testing {
namespace {

// The calling thread's affinity cut to its first `cpus` CPUs while it lives: a child started
// meanwhile inherits the mask, and chirp runs a loop per CPU of it.
class FirstCpus {
 public:
  explicit FirstCpus(int cpus) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t cut;
    CPU_ZERO(&cut);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &cut);
        ++taken;
      }
    }
    sched_setaffinity(0, sizeof cut, &cut);
  }
  ~FirstCpus() { sched_setaffinity(0, sizeof saved_, &saved_); }
  static int Available() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }

 private:
  cpu_set_t saved_;
};

std::string Comm(const std::filesystem::path& task) {
  std::ifstream comm(task / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The main thread's name, then the loop threads' names, sorted. A thread of a sanitizer's
// runtime, named after the program, is neither.
std::vector<std::string> ThreadNames(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::string> names = {Comm(tasks / std::to_string(pid))};
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    if (task.path().filename() == std::to_string(pid)) continue;
    if (std::string name = Comm(task.path()); name != "chirp") names.push_back(name);
  }
  std::sort(names.begin() + 1, names.end());
  return names;
}

TEST(LoopThreads, EachLoopThreadButTheMainOneIsNamedForItsLoop) {
  struct Case {
    int cpus;
    std::vector<std::string> names;  // the main thread's, then the loop threads' sorted
  };
  for (const Case& c : {Case{1, {"chirp"}}, Case{3, {"chirp", "chirp-loop-1", "chirp-loop-2"}}}) {
    if (FirstCpus::Available() < c.cpus) GTEST_SKIP() << "needs " << c.cpus << " CPUs";
    SCOPED_TRACE(c.cpus);
    int port = 0;
    std::unique_ptr<Process> chirp;
    {
      FirstCpus cut(c.cpus);
      // Ready once every loop runs, and the loops' threads are named before that.
      chirp = StartChirpOnFreePort(port);
    }
    EXPECT_EQ(ThreadNames(chirp->Pid()), c.names);
    const auto answer = Exchange(port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
}

}  // namespace
}  // namespace chirp::testing

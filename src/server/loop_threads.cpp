#include "server/loop_threads.h"

#include <pthread.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace chirp::server {

namespace {

struct LoopStart {
  const std::function<void(std::size_t)>* run;
  std::size_t index;
};

void* RunLoop(void* start) {
  const auto* loop = static_cast<const LoopStart*>(start);
  (*loop->run)(loop->index);
  return nullptr;
}

}  // namespace

std::string LoopThreadName(std::size_t i) {
  char name[16];  // the kernel keeps 15 characters and the end
  std::snprintf(name, sizeof name, "chirp-loop-%zu", i);
  return name;
}

void RunLoops(std::size_t count, const std::function<void(std::size_t)>& run, const std::function<void()>& ready,
              const std::function<void(base::ErrorPtr)>& fail) {
  std::vector<LoopStart> starts;
  starts.reserve(count);
  std::vector<pthread_t> threads;
  threads.reserve(count);
  base::ErrorPtr error;
  for (std::size_t i = 1; i < count; ++i) {
    starts.push_back({&run, i});
    pthread_t thread;
    if (int failed = pthread_create(&thread, nullptr, RunLoop, &starts.back()); failed != 0) {
      error = std::make_shared<base::SyscallError>("pthread_create", failed);
      break;
    }
    threads.push_back(thread);
    // Named before `ready`, so that whoever is told the loops run finds them named. A name is
    // only for the eye: a thread the kernel would not name (its /proc entry unwritable) serves
    // the same.
    static_cast<void>(pthread_setname_np(thread, LoopThreadName(i).c_str()));
  }
  if (error) {
    fail(error);
  } else if (ready) {
    ready();
  }
  run(0);
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
}

}  // namespace chirp::server

#include "server/loop_threads.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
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
  std::string name = "chirp-loop-" + std::to_string(i);
  name.resize(std::min<std::size_t>(name.size(), 15));  // what the kernel keeps of a name
  return name;
}

void RunLoops(std::size_t count, const std::function<void(std::size_t)>& run, const std::function<void()>& ready,
              const std::function<void(base::ErrorPtr)>& fail) {
  std::vector<LoopStart> starts;
  starts.reserve(count);
  std::vector<pthread_t> threads;
  threads.reserve(count);
  // Only arenas made after this are held to it: the loops' threads are the first to start.
  // A malloc that does not take the setting (a sanitizer's, whose allocator has no such
  // arenas) says 0, and nothing is lost by serving on.
  static_cast<void>(mallopt(M_ARENA_MAX, kMallocArenas));
  base::ErrorPtr error;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (int failed = pthread_attr_setstacksize(&attributes, kLoopStackBytes); failed != 0) {
    error = std::make_shared<base::SyscallError>("pthread_attr_setstacksize", failed);
  }
  for (std::size_t i = 1; i < count && !error; ++i) {
    starts.push_back({&run, i});
    pthread_t thread;
    if (int failed = pthread_create(&thread, &attributes, RunLoop, &starts.back()); failed != 0) {
      error = std::make_shared<base::SyscallError>("pthread_create", failed);
      break;
    }
    threads.push_back(thread);
    // Named before `ready`, so that whoever is told the loops run finds them named. A name is
    // only for the eye: a thread the kernel would not name (its /proc entry unwritable) serves
    // the same.
    static_cast<void>(pthread_setname_np(thread, LoopThreadName(i).c_str()));
  }
  pthread_attr_destroy(&attributes);
  if (error) {
    fail(error);
  } else if (ready) {
    ready();
  }
  run(0);
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
}

}  // namespace chirp::server

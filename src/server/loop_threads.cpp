#include "server/loop_threads.h"

#include <thread>
#include <vector>

namespace chirp::server {

void RunLoops(std::size_t count, const std::function<void(std::size_t)>& run, const std::function<void()>& ready) {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < count; ++i) threads.emplace_back(run, i);
  if (ready) ready();
  run(0);
  for (auto& thread : threads) thread.join();
}

}  // namespace chirp::server

#include "base/invariant.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace chirp::base {

void InvariantBroken(const char* text, const char* condition, const char* file, int line) noexcept {
  // One write, made without allocating: the state that broke the invariant may be a heap's.
  char report[1024];
  const int n = std::snprintf(report, sizeof report, "invariant broken: %s (%s) at %s:%d\n", text, condition, file, line);
  if (n > 0) {
    [[maybe_unused]] const ssize_t written =
        ::write(STDERR_FILENO, report, static_cast<std::size_t>(n) < sizeof report ? n : sizeof report - 1);
  }
  std::abort();
}

}  // namespace chirp::base

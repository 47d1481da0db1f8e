// How serving ends: the first event loop that cannot go on (its accepting fails for good, its
// wait or its ring fails, or a loop thread cannot be started) keeps its error and wakes every
// other loop through one eventfd that each of them watches.
#pragma once

#include <mutex>

#include "base/error.h"

namespace chirp::server {

class ServingEnd {
 public:
  ServingEnd();
  ServingEnd(const ServingEnd&) = delete;
  ServingEnd& operator=(const ServingEnd&) = delete;
  ~ServingEnd();

  // Readable once serving has ended.
  int Fd() const { return fd_; }
  // Ends serving with this error; the first error is the one kept.
  void End(base::ErrorPtr error);
  base::ErrorPtr Error();

 private:
  int fd_;
  std::mutex mutex_;
  base::ErrorPtr error_;
};

}  // namespace chirp::server

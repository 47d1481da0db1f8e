#include "server/serving_end.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace chirp::server {

ServingEnd::ServingEnd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

ServingEnd::~ServingEnd() { ::close(fd_); }

void ServingEnd::End(base::ErrorPtr error) {
  {
    std::lock_guard lock(mutex_);
    if (error_ == nullptr) error_ = std::move(error);
  }
  const std::uint64_t one = 1;
  // The counter cannot overflow from a handful of ends, so the write does not fail.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

base::ErrorPtr ServingEnd::Error() {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace chirp::server

#include "console/stream.h"

#include <unistd.h>

#include <cerrno>

namespace chirp::console {

void Stream::Write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  // One write call in the common case; a short write to a pipe is finished off here so
  // the message still reaches the stream whole. Errors lose the message, nothing more.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

Stream& Stdout() {
  static Stream stream(STDOUT_FILENO);
  return stream;
}

Stream& Stderr() {
  static Stream stream(STDERR_FILENO);
  return stream;
}

}  // namespace chirp::console

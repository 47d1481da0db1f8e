#include "console/stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace chirp::console {

namespace {
thread_local OutputBatch* this_thread_batch = nullptr;
}  // namespace

void Stream::Write(std::string_view bytes) {
  if (OutputBatch* batch = this_thread_batch) {
    if (batching_) return batch->Hold(*this, bytes);
    batch->FlushHeld();
  }
  WriteNow(bytes);
}

void Stream::WriteNow(std::string_view bytes) {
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
  static Stream stream(STDOUT_FILENO, true);
  return stream;
}

Stream& Stderr() {
  static Stream stream(STDERR_FILENO, false);
  return stream;
}

OutputBatch::OutputBatch() { this_thread_batch = this; }

OutputBatch::~OutputBatch() {
  FlushHeld();
  this_thread_batch = nullptr;
}

void OutputBatch::Flush() {
  if (OutputBatch* batch = this_thread_batch) batch->FlushHeld();
}

void OutputBatch::Hold(Stream& stream, std::string_view bytes) {
  if (&stream != stream_ || size_ + bytes.size() > kLimit) {
    FlushHeld();
    if (bytes.size() > kLimit) return stream.WriteNow(bytes);
    stream_ = &stream;
  }
  std::memcpy(held_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void OutputBatch::FlushHeld() {
  if (size_ == 0) return;
  stream_->WriteNow({held_, size_});
  size_ = 0;
}

}  // namespace chirp::console

#include "console/stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "console/diagnostics.h"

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
  // the message still reaches the stream whole. An error loses the message, and serving
  // goes on: nothing is retried.
  int error = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (failures_ != nullptr && (error != 0) != failing_) NoteOutcome(error);
}

void Stream::NoteOutcome(int error) {
  failing_ = error != 0;
  std::string text = "console: writing to " + std::string(name_);
  if (failing_) {
    const char* description = strerrordesc_np(error);
    const char* name = strerrorname_np(error);
    text += " failed: " + std::string(description ? description : "unknown error") + " (" +
            (name ? name : std::to_string(error)) + "); " + std::string(carries_) + " are lost until it works again";
  } else {
    text += " works again";
  }
  // Written at once, not through this thread's batch: the batch may be what is being
  // written, and under this stream's lock the reports keep the order of the outcomes.
  failures_->WriteNow(DiagnosticLine(text));
}

Stream& Stdout() {
  static Stream stream(STDOUT_FILENO, true, Stderr(), "standard output", "access-log lines");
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

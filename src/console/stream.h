// The two console streams. Each message goes out whole under the stream's lock, so
// messages of concurrent writers never interleave; failed writes are dropped.
#pragma once

#include <mutex>
#include <string_view>

namespace chirp::console {

class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void Write(std::string_view bytes);
  int Fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mutex_;
};

Stream& Stdout();
Stream& Stderr();

}  // namespace chirp::console

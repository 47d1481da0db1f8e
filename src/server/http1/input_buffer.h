// Bytes read from a connection and not yet parsed, in one contiguous block so a request
// head is always handed to the parser whole.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace chirp::server {

class InputBuffer {
 public:
  static constexpr std::size_t kStandardCapacity = 16 * 1024;

  InputBuffer() : InputBuffer(kStandardCapacity) {}
  explicit InputBuffer(std::size_t capacity) : data_(new char[capacity]), capacity_(capacity) {}

  std::string_view Readable() const { return {data_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  void Consume(std::size_t n);

  // Room to read into; moves unparsed bytes to the front first when that makes room.
  char* WritePointer();
  std::size_t Writable();
  void Commit(std::size_t n) { end_ += n; }

  // Doubles the capacity, keeping the unparsed bytes.
  void Grow();
  std::size_t Capacity() const { return capacity_; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace chirp::server

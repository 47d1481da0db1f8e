#include "server/http1/input_buffer.h"

#include <cstring>

namespace chirp::server {

void InputBuffer::Consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

char* InputBuffer::WritePointer() {
  Writable();
  return data_.get() + end_;
}

std::size_t InputBuffer::Writable() {
  if (end_ == capacity_ && begin_ > 0) {
    std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return capacity_ - end_;
}

void InputBuffer::Grow() {
  std::size_t size = end_ - begin_;
  std::unique_ptr<char[]> bigger(new char[capacity_ * 2]);
  std::memcpy(bigger.get(), data_.get() + begin_, size);
  data_ = std::move(bigger);
  capacity_ *= 2;
  begin_ = 0;
  end_ = size;
}

}  // namespace chirp::server

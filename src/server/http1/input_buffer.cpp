#include "server/http1/input_buffer.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace chirp::server {

char* InputBuffer::Allocate(std::size_t capacity) {
  if (capacity <= kStandardCapacity) return new char[capacity];
  void* data = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(data);
}

void InputBuffer::Free(char* data, std::size_t capacity) {
  if (capacity <= kStandardCapacity) {
    delete[] data;
  } else {
    munmap(data, capacity);
  }
}

void InputBuffer::Consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

char* InputBuffer::WritePointer() {
  Writable();
  return data_ + end_;
}

std::size_t InputBuffer::Writable() {
  if (end_ == capacity_ && begin_ > 0) {
    std::memmove(data_, data_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return capacity_ - end_;
}

void InputBuffer::Grow() {
  const std::size_t size = end_ - begin_;
  char* bigger = Allocate(capacity_ * 2);
  std::memcpy(bigger, data_ + begin_, size);
  Free(data_, capacity_);
  data_ = bigger;
  capacity_ *= 2;
  begin_ = 0;
  end_ = size;
}

}  // namespace chirp::server

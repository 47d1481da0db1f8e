// Memory for one request's parsed head, handed out in order and given back all at once
// when the request is done, so parsing a request takes nothing from the heap once warm.
// The first kInlineSize bytes live in the arena itself, which is enough for common heads;
// a larger head takes heap blocks of kBlockSize or more, handed out in order like the
// inline bytes, that the next reset gives back.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace chirp::server {

class Arena {
 public:
  static constexpr std::size_t kInlineSize = 1024;
  static constexpr std::size_t kBlockSize = 16 * 1024;

  Arena();
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* Allocate(std::size_t bytes, std::size_t align);
  // Forgets everything handed out and frees the heap blocks.
  void Reset();

 private:
  alignas(std::max_align_t) std::byte inline_[kInlineSize];
  std::size_t used_ = 0;
  std::vector<std::unique_ptr<std::byte[]>> overflow_;
  std::size_t block_used_ = 0;  // of the last heap block
  std::size_t block_size_ = 0;
};

// An allocator over an Arena; without one it uses the heap. Deallocation is a no-op for
// arena memory: the arena is reset as a whole.
template <class T>
class ArenaAllocator {
 public:
  using value_type = T;

  ArenaAllocator() noexcept = default;
  explicit ArenaAllocator(Arena* arena) noexcept : arena_(arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t n) {
    if (arena_ == nullptr) return std::allocator<T>().allocate(n);
    return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (arena_ == nullptr) std::allocator<T>().deallocate(p, n);
  }

  Arena* arena() const noexcept { return arena_; }
  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  Arena* arena_ = nullptr;
};

}  // namespace chirp::server

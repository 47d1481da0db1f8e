/*
 * Checks that an arena serves small pieces from bytes inside the object itself, moves to heap
 * blocks once those run out, and returns to the inline bytes after a reset. Whether an address
 * lies within the arena object tells the two sources apart, for raw pieces and for a vector's
 * storage alike.
 */
#include "server/http1/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace chirp::server {
namespace {

bool Inside(const void* p, const Arena& arena) {
  const auto* at = static_cast<const std::byte*>(p);
  const auto* begin = reinterpret_cast<const std::byte*>(&arena);
  return at >= begin && at < begin + sizeof(Arena);
}

TEST(Arena, HandsOutAlignedPiecesInOrderFromItsInlineBytes) {
  Arena arena;
  void* a = arena.Allocate(3, 1);
  void* b = arena.Allocate(8, 8);
  EXPECT_TRUE(Inside(a, arena));
  EXPECT_TRUE(Inside(b, arena));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 8, 0u);
  EXPECT_GT(b, a);
}

TEST(Arena, ALargerHeadTakesHeapBlocksThatResetGivesBack) {
  Arena arena;
  // Leaves 8 inline bytes, too few for the 64 asked for next, so that piece has to come from a
  // heap block.
  arena.Allocate(Arena::kInlineSize - 8, 1);
  void* over = arena.Allocate(64, 8);
  EXPECT_FALSE(Inside(over, arena)) << "the inline bytes are used up";
  void* next = arena.Allocate(64, 8);
  EXPECT_EQ(static_cast<std::byte*>(next), static_cast<std::byte*>(over) + 64) << "in order within a block";
  void* huge = arena.Allocate(Arena::kBlockSize * 2, 8);
  std::memset(huge, 'x', Arena::kBlockSize * 2);  // a block of its own, as large as asked
  arena.Reset();
  EXPECT_TRUE(Inside(arena.Allocate(16, 8), arena)) << "the inline bytes are handed out again";
}

TEST(ArenaAllocator, KeepsAContainerInTheArenaAndWithoutOneUsesTheHeap) {
  Arena arena;
  std::vector<int, ArenaAllocator<int>> in_arena{ArenaAllocator<int>(&arena)};
  in_arena.assign({1, 2, 3});
  EXPECT_TRUE(Inside(in_arena.data(), arena));
  std::vector<int, ArenaAllocator<int>> on_heap;
  on_heap.assign({1, 2, 3});
  EXPECT_FALSE(Inside(on_heap.data(), arena));
  // Vector equality compares elements and not allocators, so the right side may sit in the arena
  // too.
  EXPECT_EQ(in_arena, (std::vector<int, ArenaAllocator<int>>{{1, 2, 3}, ArenaAllocator<int>(&arena)}));
}

}  // namespace
}  // namespace chirp::server

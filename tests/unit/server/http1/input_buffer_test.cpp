/*
 * Checks how an 8-byte buffer makes room: Append writes at the write pointer and commits, Consume
 * drops bytes from the front, and each test then compares what is still readable with what can
 * still be written.
 */
#include "server/http1/input_buffer.h"
#include "support/input_growth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

namespace chirp::server {
namespace {

void Append(InputBuffer& input, std::string_view bytes) {
  ASSERT_GE(input.Writable(), bytes.size());
  std::memcpy(input.WritePointer(), bytes.data(), bytes.size());
  input.Commit(bytes.size());
}

TEST(InputBuffer, MakesRoomByMovingTheUnparsedBytesToTheFrontOnlyWhenFull) {
  InputBuffer input(8);
  Append(input, "abcdef");
  input.Consume(4);
  // 8 less the 6 committed; the 4 consumed bytes do not count as room yet.
  EXPECT_EQ(input.Writable(), 2u) << "room at the end is used first";
  Append(input, "gh");
  EXPECT_EQ(input.Writable(), 4u) << "full: the unparsed bytes move to the front";
  EXPECT_EQ(input.Readable(), "efgh");
  Append(input, "ijkl");
  EXPECT_EQ(input.Readable(), "efghijkl");
  EXPECT_EQ(input.Writable(), 0u);
}

TEST(InputBuffer, ConsumingEverythingStartsOverAtTheFront) {
  InputBuffer input(8);
  Append(input, "abcdef");
  input.Consume(6);
  EXPECT_TRUE(input.empty());
  EXPECT_EQ(input.Writable(), 8u);
}

TEST(InputBuffer, GrowingDoublesAndKeepsTheUnparsedBytes) {
  InputBuffer input(8);
  Append(input, "abcdefgh");
  input.Consume(3);
  testing::GrowOutsideTheBudget(input);
  EXPECT_EQ(input.Capacity(), 16u);
  EXPECT_EQ(input.Readable(), "defgh");
  // 16 less the 5 unparsed bytes: the 3 consumed ones are not carried over.
  EXPECT_EQ(input.Writable(), 11u);
}

}  // namespace
}  // namespace chirp::server

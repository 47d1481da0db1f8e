#include "server/http1/request_pool.h"

#include <gtest/gtest.h>

#include <string>

#include "web/http_service.h"
#include "support/input_growth.h"

namespace chirp::server {
namespace {

TEST(RequestPool, KeepsRequestStateAndBuffersForReuse) {
  web::HttpService service;
  RequestPool loop(service);
  RequestSlot* slot = loop.AcquireSlot();
  loop.Release(slot);
  EXPECT_EQ(loop.AcquireSlot(), slot);
  loop.Release(slot);
  InputBuffer* input = loop.AcquireInput();
  loop.Release(input);
  EXPECT_EQ(loop.AcquireInput(), input);
  testing::GrowOutsideTheBudget(*input);
  loop.Release(input);  // a grown buffer is given back to the heap, not kept
  InputBuffer* fresh = loop.AcquireInput();
  EXPECT_NE(fresh->Capacity(), 2 * InputBuffer::kStandardCapacity);
  loop.Release(fresh);
}

TEST(RequestPool, ASlotThatGrewForALargeHeadIsNotKept) {
  web::HttpService service;
  RequestPool loop(service);
  std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 10000; ++i) head += "A: b\r\n";
  head += "\r\n";
  InputBuffer input(head.size());
  head.copy(input.WritePointer(), head.size());
  input.Commit(head.size());

  RequestSlot* slot = loop.AcquireSlot();
  slot->reader.emplace(slot->arena, slot->request, nullptr);
  ASSERT_EQ(slot->reader->Read(input), RequestReader::Step::kDone);
  EXPECT_EQ(slot->request.fields.size(), 10001u);
  loop.Release(slot);
  RequestSlot* next = loop.AcquireSlot();
  EXPECT_LT(next->request.fields.capacity(), 10000u) << "the grown slot was kept";
  loop.Release(next);
}

}  // namespace
}  // namespace chirp::server

#include "server/http1/request_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/input_growth.h"
#include "web/http_service.h"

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

// Everything a pool makes is counted while it exists, kept or in use, and what it keeps is
// bounded: a second flood finds the first one's memory given back but for what was kept, no
// more, and a pool that goes gives back all it counted.
TEST(RequestPool, CountsWhatItMakesAndKeepsBoundedAmountsAcrossFloods) {
  web::HttpService service;
  InputBudget budget;
  constexpr int kFlood = 3000;
  std::size_t after_first = 0;
  {
    RequestPool pool(service, budget);
    for (int round = 0; round < 2; ++round) {
      std::vector<RequestSlot*> slots;
      std::vector<InputBuffer*> inputs;
      std::vector<std::string*> outputs;
      for (int i = 0; i < kFlood; ++i) {
        slots.push_back(pool.AcquireSlot());
        inputs.push_back(pool.AcquireInput());
        outputs.push_back(pool.AcquireOutput());
        outputs.back()->append(4096, 'o');
        pool.Hold(*outputs.back());
      }
      pool.Flush();
      EXPECT_GE(budget.Total(), kFlood * (RequestPool::kSlotCost + RequestPool::kInputCost + 4096));
      EXPECT_EQ(pool.HeldOutput(), kFlood * outputs.back()->capacity());
      for (int i = 0; i < kFlood; ++i) {
        pool.Release(slots[i]);
        pool.Release(inputs[i]);
        pool.Release(outputs[i], true);
      }
      EXPECT_EQ(pool.HeldOutput(), 0u);
      pool.Flush();
      // At most 128 slots, 32 inputs and 1 MiB of output are kept.
      EXPECT_LE(budget.Total(), 128 * RequestPool::kSlotCost + 32 * RequestPool::kInputCost + 1024 * 1024);
      if (round == 0) after_first = budget.Total();
    }
    EXPECT_EQ(budget.Total(), after_first) << "a second flood kept more than the first";
  }
  EXPECT_EQ(budget.Total(), 0u) << "the pool went without giving back all it counted";
  RequestPool pool(service, budget);
  pool.Release(pool.AcquireInput());
  ASSERT_EQ(budget.Total(), RequestPool::kInputCost);
  pool.DropKept();
  EXPECT_EQ(budget.Total(), 0u) << "what was kept is still counted once dropped";
}

}  // namespace
}  // namespace chirp::server

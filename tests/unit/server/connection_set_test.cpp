// The end of a loop's connections: one that has finished may be reported so more than once in
// a turn (its client reset it, then a shed is delivered to it), and must leave the set once
// and be destroyed once, when the turn is done with it.
#include "server/connection_set.h"

#include <gtest/gtest.h>

namespace chirp::testing {
namespace {

struct FakeConnection : server::ConnectionSetHook {
  explicit FakeConnection(int& destroyed) : destroyed(destroyed) {}
  ~FakeConnection() { ++destroyed; }
  bool Finished() const { return true; }
  int& destroyed;
};

TEST(ConnectionSet, AConnectionRetiredTwiceInATurnLeavesOnceAndIsDestroyedOnceAtItsEnd) {
  int destroyed = 0;
  {
    server::ConnectionSet<FakeConnection> set;
    auto* first = new FakeConnection(destroyed);
    auto* second = new FakeConnection(destroyed);
    set.Adopt(*first);
    set.Adopt(*second);
    set.Retire(*first);
    set.Retire(*first);
    EXPECT_EQ(set.Open(), 1u);
    EXPECT_EQ(destroyed, 0) << "destroyed while the turn may still meet it";
    set.DestroyRetired();
    EXPECT_EQ(destroyed, 1);
    set.DestroyRetired();
    EXPECT_EQ(destroyed, 1);
  }
  EXPECT_EQ(destroyed, 2) << "the set's open connections go with it";
}

}  // namespace
}  // namespace chirp::testing

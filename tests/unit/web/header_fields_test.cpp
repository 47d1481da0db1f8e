#include "web/header_fields.h"

#include <gtest/gtest.h>

namespace chirp::web {
namespace {

TEST(HeaderFields, SetReplacesEveryValueWhateverTheCase) {
  HeaderFields fields;
  fields.Add("Vary", "a");
  fields.Add("vary", "b");
  fields.Add("Other", "x");
  fields.Set("VARY", "c");
  EXPECT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields.Get("vary"), "c");
  EXPECT_EQ(fields.Get("other"), "x");
}

TEST(HeaderFields, ClearKeepsNothingVisible) {
  HeaderFields fields;
  fields.Set("Content-Type", "text/plain");
  fields.Clear();
  EXPECT_FALSE(fields.Has("Content-Type"));
  EXPECT_EQ(fields.Get("Content-Type"), "");
  fields.Set("Location", "/ping");
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields.begin()->name, "Location");
}

}  // namespace
}  // namespace chirp::web

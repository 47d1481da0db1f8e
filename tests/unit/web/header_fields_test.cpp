/*
 * Checks that replacing a header field ignores case and removes all its earlier values, and that a
 * cleared list starts again from empty.
 */
#include "web/header_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chirp::web {
namespace {

// Every entry as "name: value", in order.
std::vector<std::string> Lines(const HeaderFields& fields) {
  std::vector<std::string> lines;
  for (const HeaderFields::Entry& entry : fields) lines.push_back(entry.name + ": " + entry.value);
  return lines;
}

TEST(HeaderFields, SetReplacesEveryValueWhateverTheCase) {
  HeaderFields fields;
  fields.Add("Vary", "a");
  fields.Add("vary", "b");
  fields.Add("Other", "x");
  fields.Set("VARY", "c");
  // The new entry goes to the end with the spelling given to Set, so "Other" now comes first.
  EXPECT_EQ(Lines(fields), (std::vector<std::string>{"Other: x", "VARY: c"}));
}

TEST(HeaderFields, ClearKeepsNothingVisible) {
  HeaderFields fields;
  fields.Set("Content-Type", "text/plain");
  fields.Clear();
  EXPECT_FALSE(fields.Has("Content-Type"));
  EXPECT_TRUE(fields.empty());
  // Adding after Clear must give one entry, with no trace of the old name in front.
  fields.Set("Location", "/ping");
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields.begin()->name, "Location");
}

}  // namespace
}  // namespace chirp::web

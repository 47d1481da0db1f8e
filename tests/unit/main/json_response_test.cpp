/*
 * Checks that JSON comes out compact, with members in byte order and HTML characters escaped, and
 * that text which is not UTF-8 raises a failure. Each value goes through both forms, appending to
 * a string and holding the encoded text.
 */
#include <gtest/gtest.h>

#include <string>

#include "main/json_response.h"
#include "web/failure.h"

namespace chirp::testing {
namespace {

struct EncodeCase {
  const char* name;
  nlohmann::json value;
  std::string expected;
};

TEST(EncodeJson, CompactSortedAndSafeInsideHtml) {
  // In the raw literals an escape stays as six characters, while in ordinary ones it is the
  // character itself. U+2027 and U+202A share their first two bytes, E2 80, with the escaped
  // U+2028, so the third byte must decide.
  const EncodeCase cases[] = {
      {"ping answer", {{"message", "pong"}}, R"({"message":"pong"})"},
      {"members in byte order", {{"b", 1}, {"a", "x"}, {"B", true}}, R"({"B":true,"a":"x","b":1})"},
      {"html characters", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"in names too", {{"<&>", nullptr}}, R"({"\u003c\u0026\u003e":null})"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"other characters starting like them", "\u20ac\u2027\u202a", "\"\u20ac\u2027\u202a\""},
      {"same first two bytes", "\u2000\u202f", "\"\u2000\u202f\""},
      {"nested", {{"list", {1, "<", {{"k", ">"}}}}}, R"({"list":[1,"\u003c",{"k":"\u003e"}]})"},
  };
  for (const EncodeCase& c : cases) {
    std::string out = "kept:";
    EncodeJson(out, c.value);
    EXPECT_EQ(out, "kept:" + c.expected) << c.name;
    EXPECT_EQ(EncodedJson(c.value).Text(), c.expected) << c.name << ", encoded once";
  }
}

TEST(EncodeJson, TextThatIsNotUtf8FailsAndTheNextValueEncodesCleanly) {
  std::string out;
  EXPECT_THROW(EncodeJson(out, nlohmann::json{{"bad", "\xff\xfe"}}), web::Failure);
  EXPECT_THROW(EncodedJson(nlohmann::json{{"bad", "\xff\xfe"}}), web::Failure);
  // Drops whatever the failed call left behind.
  out.clear();
  EncodeJson(out, {{"message", "pong"}});
  EXPECT_EQ(out, R"({"message":"pong"})");
}

}  // namespace
}  // namespace chirp::testing

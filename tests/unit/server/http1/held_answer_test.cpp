/*
 * Frames answers through one helper and compares the bytes appended to the output string: status
 * line, fields, connection handling and body. The helper runs the calls in order, from reset
 * through fields, header and body to finish, and masks the date so that whole answers can be
 * compared.
 */
#include "server/http1/held_answer.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace chirp::server {
namespace {

std::string Frame(int version_minor, bool head, bool close, bool keep_alive, int status, std::string_view body,
                  std::initializer_list<std::pair<const char*, const char*>> fields = {}) {
  // Text already in the output has to survive, since an answer is appended behind it.
  std::string out = "[earlier]";
  HeldAnswer answer;
  answer.Reset(out, version_minor, head);
  for (auto [name, value] : fields) answer.Fields().Add(name, value);
  answer.SendHeader(status);
  // Set after the header was sent, so it must be missing from the expected bytes.
  answer.Fields().Set("X-Late", "reaches nobody");
  answer.WriteBody(body);
  answer.Finish(close, keep_alive);
  // Replace the date, which changes.
  std::size_t date = out.find("Date: ");
  // 6 skips "Date: " and 29 is the fixed length of an HTTP date.
  if (date != std::string::npos) out.replace(date + 6, 29, "<date>");
  return out;
}

TEST(HeldAnswer, FramesFieldsInOrderThenDateLengthAndConnection) {
  EXPECT_EQ(Frame(1, false, false, false, 200, "body", {{"X-B", "2"}, {"Content-Type", "t"}, {"X-A", "1"}}),
            "[earlier]HTTP/1.1 200 OK\r\nContent-Type: t\r\nX-A: 1\r\nX-B: 2\r\nDate: <date>\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_EQ(Frame(0, false, false, true, 404, "x"),
            "[earlier]HTTP/1.0 404 Not Found\r\nDate: <date>\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nx");
  // An answer to HEAD keeps the length of 4 but drops the body.
  EXPECT_EQ(Frame(1, true, true, false, 200, "body"),
            "[earlier]HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
}

TEST(HeldAnswer, NoBodyStatusesCarryNeitherBodyNorLength) {
  for (int status : {101, 204, 304}) {
    std::string framed = Frame(1, false, false, false, status, "ignored");
    EXPECT_EQ(framed.find("Content-Length"), std::string::npos) << framed;
    EXPECT_TRUE(framed.ends_with("\r\n\r\n")) << framed;
  }
  EXPECT_TRUE(Frame(1, false, false, false, 299, "").starts_with("[earlier]HTTP/1.1 299 Unknown\r\n"));
}

}  // namespace
}  // namespace chirp::server

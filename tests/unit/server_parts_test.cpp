// The deciding parts of the server layer, without sockets.
#include <gtest/gtest.h>

#include "server/held_answer.h"
#include "server/listen_address.h"
#include "server/server.h"
#include "unit/fakes.h"

namespace chirp::server {
namespace {

// Malformed ports must fail with the address quoted in the message, while ":0080" is read as
// decimal 80 and ":http" goes through the service names.
TEST(ResolveListenPort, DigitsUpTo65535OrAServiceName) {
  struct Case {
    std::string address;
    int port;  // -1: an error whose message holds `error`
    std::string error;
  };
  const Case cases[] = {
      {":8080", 8080, ""},   {":0", 0, ""},        {":65535", 65535, ""},     {":0080", 80, ""},
      {":http", 80, ""},     {":65536", -1, "listen tcp :65536: address 65536: invalid port"},
      {":70000", -1, "invalid port"},  // a C library lookup would wrap this to 4464
      {":99999999999999999999999", -1, "invalid port"}, {":nosuch", -1, "listen tcp :nosuch: lookup tcp/nosuch: unknown port"},
      {":1:2", -1, "too many colons"}, {":-1", -1, "unknown port"}, {": 80", -1, "unknown port"},
  };
  for (const Case& c : cases) {
    // The starting value 1 is expected by no row, so a success that forgets to write the port
    // fails even for ":0".
    std::uint16_t port = 1;
    web::ErrorPtr error = ResolveListenPort(c.address, port);
    if (c.port >= 0) {
      // The streamed message is evaluated only when the check fails, so the null error of a good
      // row is not dereferenced.
      EXPECT_EQ(error, nullptr) << c.address << ": " << error->Message();
      EXPECT_EQ(port, c.port) << c.address;
    } else {
      ASSERT_NE(error, nullptr) << c.address;
      EXPECT_NE(error->Message().find(c.error), std::string::npos) << error->Message();
    }
  }
}

TEST(AcceptRetryDelay, DoublesFromFiveMillisecondsUpToOneSecond) {
  const long expected[] = {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000};
  // The argument counts failures from 1: the eighth gives 5 * 2^7 = 640, and the ninth would give
  // 1280 but is held at 1000.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(AcceptRetryDelayMs(i + 1), expected[i]) << i + 1;
}

// Runs one answer through its whole life, from Reset to Finish, and returns the buffer. The
// "[earlier]" text already in it shows that an answer is appended after pending output and does
// not overwrite it.
std::string Frame(int version_minor, bool head, bool close, bool keep_alive, int status, std::string_view body,
                  std::initializer_list<std::pair<const char*, const char*>> fields = {}) {
  std::string out = "[earlier]";
  HeldAnswer answer;
  answer.Reset(out, version_minor, head);
  for (auto [name, value] : fields) answer.Fields().Add(name, value);
  answer.SendHeader(status);
  // Set after SendHeader, so it must be missing from the expected texts: the fields are fixed once
  // the header is sent.
  answer.Fields().Set("X-Late", "reaches nobody");
  answer.WriteBody(body);
  answer.Finish(close, keep_alive);
  // Replace the date, which changes.
  std::size_t date = out.find("Date: ");
  // "Date: " takes 6 characters and an HTTP date is 29 long, so just the value is replaced.
  if (date != std::string::npos) out.replace(date + 6, 29, "<date>");
  return out;
}

TEST(HeldAnswer, FramesFieldsInOrderThenDateLengthAndConnection) {
  // The fields go in as X-B, Content-Type, X-A and come out sorted by name.
  EXPECT_EQ(Frame(1, false, false, false, 200, "body", {{"X-B", "2"}, {"Content-Type", "t"}, {"X-A", "1"}}),
            "[earlier]HTTP/1.1 200 OK\r\nContent-Type: t\r\nX-A: 1\r\nX-B: 2\r\nDate: <date>\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_EQ(Frame(0, false, false, true, 404, "x"),
            "[earlier]HTTP/1.0 404 Not Found\r\nDate: <date>\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nx");
  // A HEAD answer drops the body but still announces its length of 4.
  EXPECT_EQ(Frame(1, true, true, false, 200, "body"),
            "[earlier]HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
}

TEST(HeldAnswer, NoBodyStatusesCarryNeitherBodyNorLength) {
  for (int status : {101, 204, 304}) {
    std::string framed = Frame(1, false, false, false, status, "ignored");
    EXPECT_EQ(framed.find("Content-Length"), std::string::npos) << framed;
    // Ending at the blank line proves that the body "ignored" was dropped.
    EXPECT_TRUE(framed.ends_with("\r\n\r\n")) << framed;
  }
  EXPECT_TRUE(Frame(1, false, false, false, 299, "").starts_with("[earlier]HTTP/1.1 299 Unknown\r\n"));
}

TEST(UsableCpuCount, CountsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // Pins the thread to the first CPU it may already use, since a CPU outside the saved mask could
  // be refused.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Not an ASSERT, so a wrong count still reaches the line that restores the mask for the tests
  // that follow.
  EXPECT_EQ(UsableCpuCount(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(UsableCpuCount(), static_cast<unsigned>(CPU_COUNT(&saved)));
}

TEST(MapRequest, GivesTheServiceItsViewOfTheRequest) {
  // With an absolute-form target the host comes from the target, not from the Host field. The path
  // is decoded, but the query keeps its %41.
  testing::ParsedRequest parsed(
      "GET http://example.com:8080/a%20b/c?x=%41&y HTTP/1.0\r\nHost: ignored\r\nX-Multi: 1\r\nx-multi: 2\r\n\r\n",
      "[::1]:5000");
  const web::Request& r = parsed.request;
  ASSERT_EQ(parsed.outcome.kind, MappingOutcome::kDispatch);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "http://example.com:8080/a%20b/c?x=%41&y");
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.raw_query, "x=%41&y");
  EXPECT_TRUE(r.has_query);
  EXPECT_EQ(r.scheme, "http");
  EXPECT_EQ(r.authority, "example.com:8080");
  EXPECT_EQ(r.host, "example.com:8080");
  EXPECT_EQ(r.remote_address, "[::1]:5000");
  EXPECT_EQ(r.version_minor, 0);
  // HTTP/1.0 without a keep-alive field means that the connection closes.
  EXPECT_TRUE(r.wants_close);
  // Lookup ignores case and gives the first of the repeated values; both stay in the list, which
  // with Host makes three.
  EXPECT_EQ(r.Header("X-MULTI"), "1");
  EXPECT_EQ(r.fields.size(), 3u);

  testing::ParsedRequest bare("GET /ping? HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  // A bare "?" gives an empty query, and has_query is what tells it from no query at all.
  EXPECT_TRUE(bare.request.has_query);
  EXPECT_EQ(bare.request.raw_query, "");
  EXPECT_FALSE(bare.request.wants_close);
  ASSERT_EQ(bare.request.transfer_codings.size(), 1u);
  EXPECT_EQ(bare.request.transfer_codings[0], "chunked");
}

}  // namespace
}  // namespace chirp::server

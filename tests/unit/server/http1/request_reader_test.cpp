#include "server/http1/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/fakes.h"

namespace chirp::server {
namespace {

TEST(RequestReader, GivesTheServiceItsViewOfTheRequest) {
  testing::ParsedRequest parsed(
      "GET http://example.com:8080/a%20b/c?x=%41&y HTTP/1.0\r\nHost: ignored\r\nX-Multi: 1\r\nx-multi: 2\r\n\r\n",
      testing::PeerAt("::1", 5000));
  const web::Request& r = parsed.request;
  ASSERT_EQ(parsed.step, RequestReader::Step::kDone);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "http://example.com:8080/a%20b/c?x=%41&y");
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.raw_query, "x=%41&y");
  EXPECT_TRUE(r.has_query);
  EXPECT_EQ(r.scheme, "http");
  EXPECT_EQ(r.authority, "example.com:8080");
  EXPECT_EQ(r.host, "example.com:8080");
  ASSERT_NE(r.peer, nullptr);
  EXPECT_EQ(r.peer->Text(), "[::1]:5000");
  EXPECT_EQ(r.version_minor, 0);
  EXPECT_TRUE(r.wants_close);
  EXPECT_EQ(r.Header("X-MULTI"), "1");
  EXPECT_EQ(r.fields.size(), 3u);

  testing::ParsedRequest bare("GET /ping? HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(bare.step, RequestReader::Step::kNeedMore) << "the chunked body is still to come";
  EXPECT_TRUE(bare.request.has_query);
  EXPECT_EQ(bare.request.raw_query, "");
  EXPECT_FALSE(bare.request.wants_close);
  ASSERT_EQ(bare.request.transfer_codings.size(), 1u);
  EXPECT_EQ(bare.request.transfer_codings[0], "chunked");
}

TEST(RequestReader, KeepsWhatItViewsOnceTheInputMovesOn) {
  const std::string raw = "GET /ping HTTP/1.1\r\nHost: h\r\nX-A: a\r\n b\r\n\r\n";
  testing::ParsedRequest parsed(raw);
  ASSERT_EQ(parsed.step, RequestReader::Step::kDone);
  // The input is overwritten, as the next read would.
  std::fill_n(parsed.input.WritePointer(), parsed.input.Writable(), 'z');
  EXPECT_EQ(parsed.request.method, "GET");
  EXPECT_EQ(parsed.request.host, "h");
  EXPECT_EQ(parsed.request.Header("X-A"), "a b") << "a folded value, unfolded in the parser's buffer";
}

TEST(RequestReader, TheRefusalDoesNotDependOnFieldOrder) {
  // Each alone is refused differently: 400 invalid Host, 400 too many Hosts, 501 unknown coding.
  const std::string faults[] = {"Host: a b\r\n", "Host: c\r\n", "Transfer-Encoding: gzip\r\n"};
  std::vector<std::pair<int, std::string>> seen;
  std::string order[] = {faults[0], faults[1], faults[2]};
  std::sort(std::begin(order), std::end(order));
  do {
    testing::ParsedRequest parsed("POST /x HTTP/1.1\r\n" + order[0] + order[1] + order[2] + "\r\n");
    ASSERT_TRUE(parsed.Refused());
    seen.emplace_back(parsed.reader->Refused().status, parsed.reader->Refused().detail);
  } while (std::next_permutation(std::begin(order), std::end(order)));
  for (const auto& outcome : seen) EXPECT_EQ(outcome, seen.front());
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen.front(), std::make_pair(400, std::string("too many Host fields")));
}

TEST(IsValidHost, UriHostWithAnOptionalPort) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"localhost", true},
      {"127.0.0.1:8080", true},
      {"[::1]:80", true},
      {"[::ffff:1.2.3.4]", true},
      {"[v7.a:b]", true},
      {"xn--bcher-kva.example", true},
      {"x:", true},
      {"a%41b!$&'()*+,;=-._~", true},
      {"a b", false},
      {"a/b", false},
      {"a@b", false},
      {"[::1", false},
      {"::1", false},
      {"[::1]x", false},
      {"[127.0.0.1]", false},
      {"[fe80::1%25eth0]", false},
      {"x:80x", false},
      {"x:80:90", false},
      {"a%4", false},
      {"a%zz", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& [host, valid] : cases) EXPECT_EQ(IsValidHost(host), valid) << '"' << host << '"';
}

}  // namespace
}  // namespace chirp::server

#include "server/http1/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "server/http1/input_buffer.h"
#include "support/fakes.h"
#include "support/requests.h"
#include "support/input_growth.h"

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

// Feeds `raw` to a reader as a connection does, `piece` bytes at a time (all at once when 0):
// into the input buffer, grown when full, with a read after each piece. The outcome is
// "done", "need more" or the refusal's status and detail.
std::string OutcomeInPieces(const std::string& raw, std::size_t piece) {
  const web::Peer peer = testing::PeerAt("127.0.0.1", 40000);
  InputBuffer input;
  Arena arena;
  web::Request request;
  RequestReader reader(arena, request, &peer);
  RequestReader::Step step = RequestReader::Step::kNeedMore;
  for (std::size_t at = 0; at < raw.size() && step == RequestReader::Step::kNeedMore;) {
    if (input.Writable() == 0) testing::GrowOutsideTheBudget(input);
    const std::size_t n = std::min({piece == 0 ? raw.size() : piece, input.Writable(), raw.size() - at});
    raw.copy(input.WritePointer(), n, at);
    input.Commit(n);
    at += n;
    step = reader.Read(input);
    if (step == RequestReader::Step::kHeadReady) step = reader.Read(input);
  }
  if (step == RequestReader::Step::kDone) return "done";
  if (step == RequestReader::Step::kNeedMore) return "need more";
  return std::to_string(reader.Refused().status) + " " + std::string(reader.Refused().detail);
}

// The reader resumes its look at a pending head or chunk line where it stopped; what it
// decides must not depend on where the input was cut, a CRLF or CRLF CRLF split included.
// (Where a bare line feed comes in the same piece as the end of the head or trailers, the
// parser's own error for it is reported instead: no such case here.)
TEST(RequestReader, TheOutcomeDoesNotDependOnHowTheInputIsSplit) {
  const std::string post = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string fields;
  for (int n = 0; n < 2000; ++n) fields += "X-Field-" + std::to_string(n) + ": " + std::string(80, 'v') + "\r\n";
  const struct {
    std::string raw;
    std::string whole;  // the outcome when it comes at once
  } cases[] = {
      {"GET /ping HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\n", "done"},
      {"GET /ping HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\n", "400 malformed line ending"},
      {"GET /ping HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n", "done"},
      {"GET /ping HTTP/1.1\r\nHost: x\r\n" + fields + "X-Late: 1\n\r\n", "400 malformed line ending"},
      {"GET /ping HTTP/1.1\r\nHost: x\r\n" + fields, "need more"},
      {testing::HeadOver(kHeadLimit), "431 "},
      {post + "5\r\nhello\r\n0\r\n\r\n", "done"},
      {post + "01\r\nh\r\n00\r\nX-T: 1\r\nX-U: 2\r\n\r\n", "done"},
      {post + "5;a=" + std::string(3000, 'e') + "\r\nhello\r\n0\r\n\r\n", "done"},
      {post + "5;a=" + std::string(3000, 'e') + "\nhello\r\n0\r\n\r\n", "400 malformed chunked body"},
      {post + "5;a=\"b\r\nhello\r\n0\r\n\r\n", "400 malformed chunked body"},
      {post + "5;a=\"b\r\nhello", "400 malformed chunked body"},
      {post + "0;a=\"b\r\n\r\n", "400 malformed chunked body"},
      {post + "0\r\nX-T: " + std::string(3000, 't') + "\nX-U: 2\r\n", "400 malformed chunked body"},
      {post + "0\r\nX-T: " + std::string(3000, 't') + "\r\n", "need more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 120));
    EXPECT_EQ(OutcomeInPieces(c.raw, 0), c.whole);
    // Byte by byte only where that stays quick: the other figures still cut every line somewhere.
    for (std::size_t piece : {1, 2, 3, 7, 100, 4096}) {
      if (piece < 100 && c.raw.size() > 10000) continue;
      EXPECT_EQ(OutcomeInPieces(c.raw, piece), c.whole) << "in pieces of " << piece;
    }
  }
}

// A request line that has ended is judged then, however it came: bytes after its end
// cannot make it valid. One that may still become valid waits.
TEST(RequestReader, JudgesARequestLineOnceItHasEnded) {
  const std::string version = "400 unsupported or malformed HTTP version";
  const struct {
    std::string raw;
    std::string outcome;
  } cases[] = {
      {"GET /ping \r\n\r\n", version},
      {"GET /ping \r\n", version},
      {"GET /ping HTTP\r\n", version},
      {"GET /ping HTTP/1\r\n", version},
      {"GET /ping HTTP/1.\r\n", version},
      {"GET /ping HTTP/1.1 \r\n", version},
      {"GET /ping HTTP/2.0\r\n", "505 unsupported or malformed HTTP version"},
      {"GET /ping\r\n", "400 malformed request target"},
      {"GET\r\n", "400 malformed method"},
      {"GET /ping \n", "400 malformed line ending"},
      {"GET /ping ", "need more"},
      {"GET /ping HTTP/1.", "need more"},
      {"GET /ping HTTP/1.1\r", "need more"},
      {"GET /ping HTTP/1.1\r\n", "need more"},
      {"GET /ping HTTP/1.0\r\nX-A: 1\r\n", "need more"},
      {"GET /" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: x\r\n", "need more"},
      {"GET /" + std::string(10000, 'a') + " HTTP/1\r\nHost: x\r\n", version},
      {"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", "done"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (char ch : c.raw.substr(0, 40)) shown += ch == '\r' ? "\\r" : ch == '\n' ? "\\n" : std::string(1, ch);
    SCOPED_TRACE(shown);
    EXPECT_EQ(OutcomeInPieces(c.raw, 0), c.outcome);
    for (std::size_t piece : {1, 2, 3, 5, 9}) {
      if (piece < 5 && c.raw.size() > 1000) continue;
      EXPECT_EQ(OutcomeInPieces(c.raw, piece), c.outcome) << "in pieces of " << piece;
    }
  }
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

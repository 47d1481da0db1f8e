// The deciding parts of the server layer, without sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "server/accept_backoff.h"
#include "server/http1/held_answer.h"
#include "server/listen_address.h"
#include "server/http1/recycler.h"
#include "server/server.h"
#include "support/fakes.h"
#include "support/requests.h"

namespace chirp::server {
namespace {

// Only plain digits count as a number: "0080" gives 80, while "-1" and " 80" fail as unknown
// ports.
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
    std::uint16_t port = 1;
    base::ErrorPtr error = ResolveListenPort(c.address, port);
    if (c.port >= 0) {
      EXPECT_EQ(error, nullptr) << c.address << ": " << error->Message();
      EXPECT_EQ(port, c.port) << c.address;
    } else {
      ASSERT_NE(error, nullptr) << c.address;
      EXPECT_NE(error->Message().find(c.error), std::string::npos) << error->Message();
    }
  }
}

// The argument starts at 1 and the delay doubles from 5 ms: the eighth is 640, and the ninth would
// be 1280 but is held at 1000.
TEST(AcceptRetryDelay, DoublesFromFiveMillisecondsUpToOneSecond) {
  const long expected[] = {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(AcceptRetryDelayMs(i + 1), expected[i]) << i + 1;
}

// Builds one whole answer behind text already in `out` and returns everything, so each expected
// string also shows that earlier output is kept.
std::string Frame(int version_minor, bool head, bool close, bool keep_alive, int status, std::string_view body,
                  std::initializer_list<std::pair<const char*, const char*>> fields = {}) {
  std::string out = "[earlier]";
  HeldAnswer answer;
  answer.Reset(out, version_minor, head);
  for (auto [name, value] : fields) answer.Fields().Add(name, value);
  answer.SendHeader(status);
  // Set after SendHeader, which has already fixed the fields: no expected text below contains
  // X-Late, so a late field that got through would fail the comparisons.
  answer.Fields().Set("X-Late", "reaches nobody");
  answer.WriteBody(body);
  answer.Finish(close, keep_alive);
  // Replace the date, which changes.
  std::size_t date = out.find("Date: ");
  if (date != std::string::npos) out.replace(date + 6, 29, "<date>");
  return out;
}

TEST(HeldAnswer, FramesFieldsInOrderThenDateLengthAndConnection) {
  // The fields go in as X-B, Content-Type, X-A and come out sorted by name, with the date and
  // length after them. The length 4 is that of "body".
  EXPECT_EQ(Frame(1, false, false, false, 200, "body", {{"X-B", "2"}, {"Content-Type", "t"}, {"X-A", "1"}}),
            "[earlier]HTTP/1.1 200 OK\r\nContent-Type: t\r\nX-A: 1\r\nX-B: 2\r\nDate: <date>\r\nContent-Length: 4\r\n\r\nbody");
  // An HTTP/1.0 connection closes by default, so keeping it open has to be said in the answer; the
  // HTTP/1.1 case above needs no Connection field.
  EXPECT_EQ(Frame(0, false, false, true, 404, "x"),
            "[earlier]HTTP/1.0 404 Not Found\r\nDate: <date>\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nx");
  // An answer to HEAD keeps the Content-Length its body would have had, 4, but ends at the blank
  // line.
  EXPECT_EQ(Frame(1, true, true, false, 200, "body"),
            "[earlier]HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
}

TEST(HeldAnswer, NoBodyStatusesCarryNeitherBodyNorLength) {
  for (int status : {101, 204, 304}) {
    // A body is written all the same; the text must still end at the blank line, so the body was
    // dropped and not sent without a length.
    std::string framed = Frame(1, false, false, false, status, "ignored");
    EXPECT_EQ(framed.find("Content-Length"), std::string::npos) << framed;
    EXPECT_TRUE(framed.ends_with("\r\n\r\n")) << framed;
  }
  EXPECT_TRUE(Frame(1, false, false, false, 299, "").starts_with("[earlier]HTTP/1.1 299 Unknown\r\n"));
}

// What counts is whether a later accept can work. ECONNABORTED concerns one lost connection, so
// the next may be tried at once; EMFILE would fail again until a descriptor is freed; EBADF cannot
// get better on the same descriptor.
TEST(ClassifyAcceptError, AbortedAtOnceTransientAfterAWaitTheRestEnds) {
  const std::pair<int, AcceptFailure> cases[] = {
      {ECONNABORTED, AcceptFailure::kRetryAtOnce},   {ECONNRESET, AcceptFailure::kRetryAfterWait},
      {EMFILE, AcceptFailure::kRetryAfterWait},      {ENFILE, AcceptFailure::kRetryAfterWait},
      {ENOBUFS, AcceptFailure::kRetryAfterWait},     {EPERM, AcceptFailure::kRetryAfterWait},
      {EBADF, AcceptFailure::kEndServing},           {EINVAL, AcceptFailure::kEndServing},
      {ENOTSOCK, AcceptFailure::kEndServing},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(ClassifyAcceptError(error), expected) << error;
}

TEST(AffinityCpuCount, CountsTheAffinityMaskWhichCapsTheUsableCount) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first CPU already in the mask: CPU 0 could lie outside it, and sched_setaffinity
  // fails when the new mask holds no permitted CPU.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // These are EXPECTs, not ASSERTs, so that a failure still reaches the call that restores the
  // mask; otherwise later tests on this thread would stay on one CPU.
  EXPECT_EQ(AffinityCpuCount(), 1u);
  EXPECT_EQ(UsableCpuCount(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(AffinityCpuCount(), static_cast<unsigned>(CPU_COUNT(&saved)));
}

TEST(RequestReader, GivesTheServiceItsViewOfTheRequest) {
  testing::ParsedRequest parsed(
      "GET http://example.com:8080/a%20b/c?x=%41&y HTTP/1.0\r\nHost: ignored\r\nX-Multi: 1\r\nx-multi: 2\r\n\r\n",
      testing::PeerAt("::1", 5000));
  const web::Request& r = parsed.request;
  ASSERT_EQ(parsed.step, RequestReader::Step::kDone);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "http://example.com:8080/a%20b/c?x=%41&y");
  // The path is percent-decoded, while the target and the query stay as sent: "%20" becomes a
  // space here, but "%41" remains in `raw_query`.
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.raw_query, "x=%41&y");
  EXPECT_TRUE(r.has_query);
  EXPECT_EQ(r.scheme, "http");
  EXPECT_EQ(r.authority, "example.com:8080");
  // The target's authority wins over the Host field, which says "ignored".
  EXPECT_EQ(r.host, "example.com:8080");
  ASSERT_NE(r.peer, nullptr);
  EXPECT_EQ(r.peer->Text(), "[::1]:5000");
  EXPECT_EQ(r.version_minor, 0);
  EXPECT_TRUE(r.wants_close);
  // Names match in either case, and the first of the repeated fields is returned; both stay in the
  // list, which with Host makes three.
  EXPECT_EQ(r.Header("X-MULTI"), "1");
  EXPECT_EQ(r.fields.size(), 3u);

  testing::ParsedRequest bare("GET /ping? HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(bare.step, RequestReader::Step::kNeedMore) << "the chunked body is still to come";
  // A "?" with nothing after it still counts as a query, which the empty `raw_query` alone could
  // not show.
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
  // next_permutation reaches every order only when it starts from the sorted one; from there three
  // faults give 3! = 6, the count checked below.
  std::sort(std::begin(order), std::end(order));
  do {
    testing::ParsedRequest parsed("POST /x HTTP/1.1\r\n" + order[0] + order[1] + order[2] + "\r\n");
    ASSERT_TRUE(parsed.Refused());
    // The detail is kept as a std::string because the parsed request, and the reader with it, are
    // gone at the end of each turn.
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
    // A full buffer would make `n` below 0, and the loop would never move on.
    if (input.Writable() == 0) input.Grow();
    // The room in the buffer bounds each copy, so even with `piece` 0 a large `raw` may take
    // several turns.
    const std::size_t n = std::min({piece == 0 ? raw.size() : piece, input.Writable(), raw.size() - at});
    raw.copy(input.WritePointer(), n, at);
    input.Commit(n);
    at += n;
    step = reader.Read(input);
    // The reader pauses once the head is complete; the second call goes on with the body from the
    // same input. Without it the loop would end on kHeadReady, which is none of the outcomes told
    // apart below.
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
  // Each field takes 93 to 96 bytes, so the 2000 come to nearly 191,000: many pieces even at 4096
  // bytes, yet still a head that the cases below expect to be accepted.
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

TEST(IsValidHost, UriHostWithAnOptionalPort) {
  // Brackets may hold an IPv6 address or the "v7." form, but not an IPv4 address or a zone, and a
  // bare "::1" fails without them. A port may be empty, as in "x:", but otherwise takes digits
  // only. A percent sign needs two hex digits after it.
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

TEST(Recycler, ASlotThatGrewForALargeHeadIsNotKept) {
  web::HttpService service;
  Recycler loop(service);
  std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 10000; ++i) head += "A: b\r\n";
  head += "\r\n";
  // The buffer is made as large as the head, 60,031 bytes, so that one copy and one Read take it
  // whole.
  InputBuffer input(head.size());
  head.copy(input.WritePointer(), head.size());
  input.Commit(head.size());

  RequestSlot* slot = loop.AcquireSlot();
  slot->reader.emplace(slot->arena, slot->request, nullptr);
  ASSERT_EQ(slot->reader->Read(input), RequestReader::Step::kDone);
  EXPECT_EQ(slot->request.fields.size(), 10001u);
  loop.Release(slot);
  // Whether this is the old slot or another does not matter: the list held 10001 fields before, so
  // a capacity under 10000 shows that the large storage was not handed out again.
  RequestSlot* next = loop.AcquireSlot();
  EXPECT_LT(next->request.fields.capacity(), 10000u) << "the grown slot was kept";
  loop.Release(next);
}

}  // namespace
}  // namespace chirp::server

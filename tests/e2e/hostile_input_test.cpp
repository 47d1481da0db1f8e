// Malformed and ambiguous requests, the classics of request smuggling and of parsers that
// disagree. Every one is answered; a refused one is answered by the server itself, closes
// the connection and never reaches the service; the server then answers the next client.
#include <memory>
#include <ostream>

#include "e2e/chirp_fixture.h"
#include "support/requests.h"

namespace chirp::testing {
namespace {

using namespace std::string_literals;

// Follows some ambiguous bodies: a server that framed the body another way would answer it.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kPost = "POST /x HTTP/1.1\r\nHost: x\r\n";
const std::string kGet = "GET /ping HTTP/1.1\r\nHost: x\r\n";

struct Row {
  const char* name;
  std::string request;
  int status;
  bool refused;           // answered by the server, not by the service
  bool closes;            // the connection closes after the answer
  std::size_t piece = 0;  // sent in pieces of this many bytes; 0: in one go
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

Row Refused(const char* name, std::string request, int status, std::size_t piece = 0) {
  return {name, std::move(request), status, true, true, piece};
}

Row Served(const char* name, std::string request, int status, bool closes = false) {
  return {name, std::move(request), status, false, closes};
}

std::string WithHost(const std::string& host, const std::string& start = "GET /ping HTTP/1.1") {
  return start + "\r\nHost: " + host + "\r\n\r\n";
}

// `count` fields of `size` bytes each, line end included.
std::string Fields(int count, std::size_t size) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += "X-Big: " + std::string(size - 9, 'a') + "\r\n";
  return fields;
}

class HostileInputTest : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    chirp_ = StartChirpOnFreePort(port_);
  }
  static void TearDownTestSuite() { chirp_.reset(); }

  static inline int port_ = 0;
  static inline std::unique_ptr<Process> chirp_;
};

TEST_P(HostileInputTest, IsAnsweredAndOnlyAnAcceptedRequestReachesTheService) {
  const Row& row = GetParam();
  ASSERT_FALSE(chirp_->Wait(0ms)) << "chirp is gone; stderr: " << chirp_->Stderr();
  const int lines_before = AccessLines(*chirp_);

  Client client(port_);
  ASSERT_TRUE(client.Connected());
  const std::size_t piece = row.piece == 0 ? row.request.size() : row.piece;
  for (std::size_t at = 0; at < row.request.size(); at += piece) client.Send(row.request.substr(at, piece));
  auto answer = client.Read();
  ASSERT_TRUE(answer) << "no answer";
  EXPECT_EQ(answer->status, row.status) << answer->raw;
  if (row.refused) {
    EXPECT_EQ(answer->Field("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(answer->body.starts_with(std::to_string(row.status) + " ")) << answer->body;
    EXPECT_LT(answer->body.size(), 100u) << "a refusal repeats no input";
  }
  if (row.closes) {
    EXPECT_EQ(answer->Field("Connection"), "close");
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_FALSE(client.Read(10ms)) << "answered past the close";
  } else {
    // The same connection goes on where the request ended.
    EXPECT_NE(answer->Field("Connection"), "close");
    client.Send(kPing);
    auto next = client.Read();
    ASSERT_TRUE(next) << "no answer on the kept connection";
    EXPECT_EQ(next->status, 200) << next->raw;
  }
  auto ping = Exchange(port_, kPing);
  ASSERT_TRUE(ping) << "no answer to the next client";
  EXPECT_EQ(ping->status, 200);

  // Access-log lines are written before their answers leave, so all of them are out by now.
  const int served = (row.refused ? 0 : 1) + (row.closes ? 0 : 1) + 1;
  EXPECT_EQ(AccessLines(*chirp_) - lines_before, served) << chirp_->Stdout();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HostileInputTest,
    ::testing::Values(
        // Body framing: Content-Length and Transfer-Encoding.
        Refused("LengthThenChunked",
                kPost + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled, 400),
        Refused("ChunkedThenLength",
                kPost + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n" + kSmuggled, 400),
        Refused("LengthThenGzip", kPost + "Content-Length: 4\r\nTransfer-Encoding: gzip\r\n\r\nabcd" + kSmuggled,
                400),
        Refused("GzipThenLength", kPost + "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd" + kSmuggled,
                400),
        Refused("TwoDifferentLengths", kPost + "Content-Length: 0\r\nContent-Length: 36\r\n\r\n" + kSmuggled, 400),
        Refused("TwoLengthsInOneField", kPost + "Content-Length: 0, 36\r\n\r\n" + kSmuggled, 400),
        Refused("ConflictingLengths", "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
                400),
        Refused("InvalidLength", "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400),
        Refused("LengthWithChunked",
                "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
        // Identical values may be taken as one (RFC 9110, 8.6), and the parser does.
        Served("SameLengthTwice", kPost + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 404),
        Refused("LengthWithPlus", kPost + "Content-Length: +5\r\n\r\nhello", 400),
        Refused("LengthWithSpaceInside", kPost + "Content-Length: 1 0\r\n\r\nhelloworld", 400),
        Refused("LengthInHex", kPost + "Content-Length: 0x5\r\n\r\nhello", 400),
        Refused("EmptyLength", kPost + "Content-Length: \r\n\r\n", 400),
        Refused("LengthOverflow", kPost + "Content-Length: 18446744073709551616\r\n\r\n", 400),
        // Unfolded to "5 5", which is no length.
        Refused("LengthFolded", kPost + "Content-Length: 5\r\n 5\r\n\r\nhello", 400),
        Refused("IdentityCoding", kPost + "Transfer-Encoding: identity\r\n\r\n", 501),
        Refused("UnknownCoding", "POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501),
        Refused("ChunkedNotLast", "POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400),
        Refused("GzipThenChunked", kPost + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                501),
        Refused("ChunkedThenGzip", kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n",
                400),
        Refused("ChunkedTwice", kPost + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + kSmuggled, 400),
        Refused("ChunkedTwiceInTwoFields",
                kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled, 400),
        // Coding names are case-insensitive.
        Served("ChunkedInCapitals", kPost + "Transfer-Encoding: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 404),
        // The parser frames this as chunked; the server reads the value as one coding it does not know.
        Refused("ChunkedWithTrailingJunk", kPost + "Transfer-Encoding: chunked x\r\n\r\n0\r\n\r\n" + kSmuggled, 501),
        Refused("ChunkedWithSuffix", kPost + "Transfer-Encoding: chunkedx\r\n\r\n0\r\n\r\n", 501),
        Refused("EmptyTransferEncoding", kPost + "Transfer-Encoding: \r\n\r\n", 400),
        // A folded value is taken with the fold as one space (RFC 9112, 5.2), the same for framing and checks.
        Served("FoldedTransferEncoding", kPost + "Transfer-Encoding:\r\n chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 404),
        // HTTP/1.0 framing with a transfer coding is suspect: served, then the connection closes (RFC 9112, 6.1).
        Served("ChunkedOnHttp10",
               "POST /x HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 404, true),

        // Chunk syntax.
        Refused("ChunkSizeNotHex", kPost + "Transfer-Encoding: chunked\r\n\r\nx\r\n0\r\n\r\n", 400),
        Refused("BadChunkSize", "POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400),
        Refused("ChunkSizeNegative", kPost + "Transfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", 400),
        Refused("ChunkSizeOverflow",
                kPost + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\nhello\r\n0\r\n\r\n", 400),
        Refused("ChunkSizeHexPrefix", kPost + "Transfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n", 400),
        Refused("ChunkSizeBareLF", kPost + "Transfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n", 400),
        Refused("ChunkExtensionWithoutName", kPost + "Transfer-Encoding: chunked\r\n\r\n5;\r\nhello\r\n0\r\n\r\n", 400),
        // The parser reads a quoted extension on past the line end; the server refuses a complete line it did
        // not take, rather than wait for a closing quote.
        Refused("ChunkExtensionOpenQuote",
                kPost + "Transfer-Encoding: chunked\r\n\r\n5;a=\"b\r\nhello\r\n0\r\n\r\n", 400),
        Refused("LastChunkExtensionOpenQuote", kPost + "Transfer-Encoding: chunked\r\n\r\n0;a=\"b\r\n\r\n", 400),
        // Input waiting for the end of a chunk line or of the trailer section is bounded by the head limit.
        Refused("ChunkLineWithoutEnd", kPost + "Transfer-Encoding: chunked\r\n\r\n5;a=" + std::string(kHeadLimit, 'a'),
                400),
        Refused("TrailerWithoutEnd",
                kPost + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-A: " + std::string(kHeadLimit, 'a'), 400),
        Refused("ChunkExtensionBareLF",
                kPost + "Transfer-Encoding: chunked\r\n\r\n5;a=b\nhello\r\n0\r\n\r\n" + kSmuggled, 400),
        // Bare line feeds throughout the framing: no CRLF will ever come to end the chunk line.
        Refused("ChunkFramingAllBareLF", "POST /s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n",
                400),
        Refused("ChunkFramingAllBareLFInPieces",
                "POST /s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n", 400, 3),
        Refused("ChunkDataWithoutCRLF", kPost + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", 400),
        Refused("MalformedTrailer", kPost + "Transfer-Encoding: chunked\r\n\r\n0\r\nno colon\r\n\r\n", 400),

        // Line structure and whitespace.
        // Unfolded into one space (RFC 9112, 5.2).
        Served("FoldedValue", kGet + "X-A: a\r\n b\r\n\r\n", 200),
        Refused("FoldBeforeTheFirstField", "GET /ping HTTP/1.1\r\n X-A: a\r\nHost: x\r\n\r\n", 400),
        Refused("MalformedField", "GET /ping HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400),
        // The parser unfolds into a buffer of 4096 bytes; a longer folded field is refused as
        // obsolete folding may be (RFC 9112, 5.2), not as a head over the limit.
        Refused("FoldedFieldTooLarge", kGet + "X-A: a\r\n " + std::string(5000, 'b') + "\r\n\r\n", 400),
        Refused("BareCRInTheStartLine", "GET /ping HTTP/1.1\rHost: x\r\n\r\n", 400),
        Refused("BareCRInAValue", kGet + "X-A: a\rb\r\n\r\n", 400),
        Refused("BareLFLineEnds", "GET /ping HTTP/1.1\nHost: x\n\n", 400),
        Refused("BareLFAfterAField", "GET /ping HTTP/1.1\r\nHost: x\nX-A: b\r\n\r\n", 400),
        // Once the parser waits for the end of the head, bytes already there can still decide it.
        Refused("BareLFEndsTheHeadInPieces", "GET /ping HTTP/1.1\r\nHost: x\n\n", 400, 20),
        Refused("SpaceBeforeTheColon", kPost + "Content-Length : 5\r\n\r\nhello", 400),
        Refused("TabBeforeTheColon", kPost + "Transfer-Encoding\t: chunked\r\n\r\n0\r\n\r\n", 400),
        // Optional whitespace around a value is no part of it.
        Served("WhitespaceAroundTheValue", "GET /ping HTTP/1.1\r\nHost:\t x \t\r\n\r\n", 200),

        // Control bytes.
        Refused("NulInTheMethod", "G\0ET /ping HTTP/1.1\r\nHost: x\r\n\r\n"s, 400),
        Refused("NulInTheTarget", "GET /pi\0ng HTTP/1.1\r\nHost: x\r\n\r\n"s, 400),
        Refused("NulInTheVersion", "GET /ping HTTP/1\0.1\r\nHost: x\r\n\r\n"s, 400),
        Refused("NulInAFieldName", kGet + "X-\0A: b\r\n\r\n"s, 400),
        Refused("NulInAFieldValue", kGet + "X-A: a\0b\r\n\r\n"s, 400),
        Refused("ControlByteInAFieldValue", kGet + "X-A: a\x01" "b\r\n\r\n", 400),
        Refused("DeleteInAFieldName", kGet + "X-A\x7f: b\r\n\r\n", 400),
        Refused("EscapeInTheTarget", "GET /pi\x1bng HTTP/1.1\r\nHost: x\r\n\r\n", 400),

        // Start line.
        Refused("MalformedStartLine", "GET\r\n\r\n", 400),
        Refused("MethodWithAParenthesis", "GE(T /ping HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        Refused("TabAfterTheMethod", "GET\t/ping HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        // Methods are case-sensitive: "get" is a method of its own, with no route.
        Served("LowerCaseMethod", "get /ping HTTP/1.1\r\nHost: x\r\n\r\n", 404),
        Refused("RelativeTarget", "GET ping HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        Refused("DotSegmentTarget", "GET ../ping HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        Refused("AsteriskForGet", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        Refused("AuthorityFormForGet", "GET x:80 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        Refused("EmptyTarget", "GET  HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        Refused("Http09Request", "GET /ping\r\n", 400),
        // A line that has ended cannot become valid: it is refused then, not when more bytes come.
        Refused("NoVersionAfterTheSpace", "GET /ping \r\n\r\n", 400),
        Refused("NoVersionAfterTheSpaceOneLine", "GET /ping \r\n", 400),
        Refused("VersionCutShort", "GET /ping HTTP\r\n", 400),
        Refused("Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505),
        Refused("TwoSpacesBeforeTheVersion", "GET /ping  HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        Refused("LowerCaseVersion", "GET /ping http/1.1\r\nHost: x\r\n\r\n", 400),
        Refused("Version12", "GET /ping HTTP/1.2\r\nHost: x\r\n\r\n", 505),
        Refused("Http2Version", "GET /ping HTTP/2.0\r\nHost: x\r\n\r\n", 505),
        Refused("Http09Version", "GET /ping HTTP/0.9\r\nHost: x\r\n\r\n", 505),
        Refused("MissingHost", "GET /ping HTTP/1.1\r\n\r\n", 400),
        Refused("TwoHosts", "GET /ping HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
        Refused("TwoEqualHosts", "GET /ping HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", 400),

        // Host is uri-host [ ":" port ] (RFC 9112 3.2, RFC 3986).
        Refused("HostWithASpace", WithHost("a b"), 400),
        Refused("HostWithASlash", WithHost("a/b"), 400),
        Refused("HostWithUserinfo", WithHost("a@b"), 400),
        Refused("HostWithAnOpenBracket", WithHost("[::1"), 400),
        Refused("HostWithALetterInThePort", WithHost("x:80x"), 400),
        Refused("InvalidHostOnHttp10", WithHost("a b", "GET /ping HTTP/1.0"), 400),
        Refused("InvalidHostWithAbsoluteForm", WithHost("a b", "GET http://x/ping HTTP/1.1"), 400),
        Served("HostName", WithHost("localhost"), 200),
        Served("HostAddressAndPort", WithHost("127.0.0.1:8080"), 200),
        Served("HostIpv6LiteralAndPort", WithHost("[::1]:80"), 200),
        Served("HostPunycode", WithHost("xn--bcher-kva.example"), 200),
        Served("HostEmptyPort", WithHost("x:"), 200),
        Served("HostEmpty", WithHost(""), 200),
        Refused("TruncatedEscape", "GET /ping%2 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        Refused("NonHexEscape", "GET /%g0ping HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        Refused("InvalidEscape", "GET /p%zzing HTTP/1.1\r\nHost: x\r\n\r\n", 400),

        // Heads within the limit are served whatever the size of their fields.
        Served("OneFieldOf500KB", kGet + Fields(1, 500000) + "\r\n", 200),
        Served("TenFieldsOf100KB", kGet + Fields(10, 100000) + "\r\n", 200),

        // Heads over the limit.
        Refused("RequestLineOverTheHeadLimit", "GET /" + std::string(kHeadLimit, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
                431),
        Refused("HeadOverTheLimitInSmallPieces", HeadOver(kHeadLimit), 431, 1000)),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chirp::testing

/*
 * Pins the exact text RequestHeadDump makes from a Request by comparing whole strings. Each test
 * builds the request in memory through Get, so no parser takes part, and changes the members it
 * needs. The expected order is the start line, the Host line, the codings and close, then the
 * remaining fields sorted by name and a blank line.
 */
#include "web/recovery/head_dump.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace chirp::web {
namespace {

// Leaves version_minor, transfer_codings and wants_close at their defaults, which the expected
// texts show as HTTP/1.1 with no coding or close line. The host is passed apart from the fields,
// so a test decides whether a Host field comes with it.
Request Get(std::string_view target, std::string_view host, std::initializer_list<Field> fields) {
  Request request;
  request.method = "GET";
  request.target = target;
  request.host = host;
  request.fields = fields;
  return request;
}

// The Host field is in the input as well, yet the text holds one Host line, so the field must not
// be written a second time among the sorted ones.
TEST(RequestHeadDump, WritesHostFirstThenFieldsSortedWithCredentialsMasked) {
  const Request request = Get("/ping", "127.0.0.1:8080",
                              {{"Host", "127.0.0.1:8080"},
                               {"User-Agent", "probe"},
                               {"Accept", "*/*"},
                               {"Authorization", "x"},
                               {"Cookie", "y"}});
  EXPECT_EQ(RequestHeadDump(request),
            "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\nAuthorization: *\r\n"
            "Cookie: *\r\nUser-Agent: probe\r\n\r\n");
}

// x-b and X-B become one name, and the values 1 and 2 must keep their input order, so the sort has
// to be stable. The empty host gives no Host line.
TEST(RequestHeadDump, CanonicalisesNamesAndKeepsValuesOfOneNameInOrder) {
  const Request request = Get("/", "", {{"x-b", "1"}, {"x-FORWARDED-for", "10.0.0.1"}, {"accept", "a"},
                                        {"X-B", "2"}, {"ACCEPT-encoding", "gzip"}, {"x-a", "0"}});
  EXPECT_EQ(RequestHeadDump(request),
            "GET / HTTP/1.1\r\nAccept: a\r\nAccept-Encoding: gzip\r\nX-A: 0\r\nX-B: 1\r\nX-B: 2\r\n"
            "X-Forwarded-For: 10.0.0.1\r\n\r\n");
}

// Masking compares the whole name without regard to case: Cookie2 and X-Authorization stay
// readable. Two cookie fields give two masked lines rather than one merged line.
TEST(RequestHeadDump, MasksExactlyTheCredentialFields) {
  const Request request = Get("/", "", {{"cookie", "a=1"}, {"proxy-authorization", "Basic eA=="},
                                        {"X-Authorization", "shown"}, {"Cookie2", "shown too"},
                                        {"COOKIE", "b=2"}, {"authorization", "Bearer t"}});
  EXPECT_EQ(RequestHeadDump(request),
            "GET / HTTP/1.1\r\nAuthorization: *\r\nCookie: *\r\nCookie: *\r\nCookie2: shown too\r\n"
            "Proxy-Authorization: *\r\nX-Authorization: shown\r\n\r\n");
}

// CR and LF each become one space, so "a\r\nb" turns into "a  b" with two. Spaces made from breaks
// at the ends are trimmed too, and a blank value still leaves "X-C: " with its space.
TEST(RequestHeadDump, TurnsLineBreaksInValuesIntoSpacesAndTrims) {
  const Request request = Get("/", "", {{"X-A", " \ta\r\nb \t"}, {"X-B", "\r\nc\r\n"}, {"X-C", " \t "}});
  EXPECT_EQ(RequestHeadDump(request), "GET / HTTP/1.1\r\nX-A: a  b\r\nX-B: c\r\nX-C: \r\n\r\n");
}

TEST(RequestHeadDump, WritesHostUnlessTheTargetStartsWithALowerCaseSchemeOrNamesNoHost) {
  struct Case {
    std::string_view target;
    std::string_view host;
    std::string_view want_head;
  };
  const Case cases[] = {
      {"/a", "h:1", "GET /a HTTP/1.1\r\nHost: h:1\r\n\r\n"},
      {"/a", "", "GET /a HTTP/1.1\r\n\r\n"},
      {"http://h:1/a", "h:1", "GET http://h:1/a HTTP/1.1\r\n\r\n"},
      {"https://h/a?q", "h", "GET https://h/a?q HTTP/1.1\r\n\r\n"},
      {"HTTP://h/a", "h", "GET HTTP://h/a HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"Https://h/a", "h", "GET Https://h/a HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"*", "h", "GET * HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // The Host field is passed in every case, so where no Host line is wanted this also shows that
    // the field does not slip through.
    EXPECT_EQ(RequestHeadDump(Get(c.target, c.host, {{"Host", c.host}})), c.want_head) << c.target;
  }
}

TEST(RequestHeadDump, WritesCodingsAndCloseFromTheParsedRequestAndLeavesOutTrailer) {
  Request request = Get("/up", "h", {{"transfer-encoding", "gzip, chunked"}, {"Trailer", "X-Sum"},
                                     {"host", "h"}, {"X-A", "1"}});
  request.method = "POST";
  request.version_minor = 0;
  // The list is joined with a bare comma while the field has "gzip, chunked", so the expected text
  // can only come from this member.
  request.transfer_codings = {"gzip", "chunked"};
  request.wants_close = true;
  EXPECT_EQ(RequestHeadDump(request),
            "POST /up HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: gzip,chunked\r\nConnection: close\r\n"
            "X-A: 1\r\n\r\n");
}

}  // namespace
}  // namespace chirp::web

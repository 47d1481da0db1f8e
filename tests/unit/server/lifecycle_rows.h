// The life of a connection as the HTTP/1 exchange decides it, row by row: what the client
// sends and does, which answers it gets and how the connection ends. The same rows run
// against each back end over a socket pair, and against the exchange alone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "console/stream.h"
#include "server/http1/exchange.h"
#include "web/handler_list.h"
#include "web/http_service.h"

namespace chirp::testing::lifecycle {

inline const std::string kPing = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
inline const std::string kPingClose = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// How the connection ends once the answers are out.
enum class End {
  kStaysOpen,         // it waits for the next request
  kCloses,            // it closes at once
  kDrainsThenCloses,  // it shuts its sending side and reads and drops what comes, up to the limit
  kDrainsUntilTheClientEnds,  // as kDrainsThenCloses, and the client's end closes it
  kDrainsTheDeclaredBody,     // as kDrainsThenCloses, closing once the declared body has come
};

struct Row {
  const char* name;
  std::vector<std::string> pieces;  // sent one after another, the server running between them
  std::vector<int> statuses;        // the answers, in order
  End end;
  bool reads = true;  // the client reads as it sends; else only once it has sent everything
  bool ends = false;  // the client shuts its sending side after the last piece
  // Pieces of megabytes, made only when the row runs: every test program registers the rows
  // at its start, and most run none of them.
  std::vector<std::string> (*large_pieces)() = nullptr;
  std::size_t declared = 0;  // for kDrainsTheDeclaredBody: the body's declared length

  std::vector<std::string> Pieces() const { return large_pieces != nullptr ? large_pieces() : pieces; }
};

inline void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

inline std::string Repeat(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

inline std::string Post(std::size_t length, const std::string& more = {}) {
  return "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + more;
}

// A GET /ping that asks to close, of exactly `size` bytes.
inline std::string CloseRequestOfSize(std::size_t size) {
  const std::string start = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Fill: ";
  return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
}

inline constexpr std::size_t kLimit = server::kBodyDiscardLimit;

inline std::string Hex(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}
// Enough pipelined requests that their answers overfill the socket.
inline constexpr int kMany = 4000;

inline std::vector<Row> Rows() {
  return {
      {"OneRequestKeepsTheConnection", {kPing}, {200}, End::kStaysOpen},
      {"PipelinedInOnePiece", {Repeat(kPing, 3)}, {200, 200, 200}, End::kStaysOpen},
      {"PipelinedAcrossPieces", {kPing + "GET /pi", "ng HTTP/1.1\r\nHo", "st: x\r\n\r\n" + kPing}, {200, 200, 200},
       End::kStaysOpen},
      {"UnknownPathKeepsTheConnection", {"GET /nothere HTTP/1.1\r\nHost: x\r\n\r\n"}, {404}, End::kStaysOpen},
      {"Http10KeepAliveKeepsTheConnection", {"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"}, {200},
       End::kStaysOpen},
      {.name = "BodyUnderTheLimitIsDropped", .pieces = {}, .statuses = {404, 200}, .end = End::kStaysOpen,
       .large_pieces = [] { return std::vector<std::string>{Post(kLimit, std::string(kLimit, 'b')) + kPing}; }},
      {"BodyUnderTheLimitInPieces", {Post(1000, std::string(500, 'b')), std::string(500, 'b'), kPing}, {404, 200},
       End::kStaysOpen},
      {"ChunkedBodyIsDropped", {"POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + kPing},
       {404, 200}, End::kStaysOpen},
      // The client asked to close and sent nothing more: nothing is left unread.
      {"ConnectionCloseClosesAtOnce", {kPingClose}, {200}, End::kCloses},
      {"Http10ClosesAtOnce", {"GET /ping HTTP/1.0\r\n\r\n"}, {200}, End::kCloses},
      {"ClientEndAfterARequestClosesAtOnce", {kPing}, {200}, End::kCloses, true, true},
      {"ClientEndAfterPipelinedRequests", {Repeat(kPing, 3)}, {200, 200, 200}, End::kCloses, false, true},
      {"ClientEndMidRequestClosesWithoutAnswer", {"GET /ping HTTP/1.1\r\nHo"}, {}, End::kCloses, true, true},
      {"ClientEndAfterConnectionClose", {kPingClose + kPing}, {200}, End::kDrainsUntilTheClientEnds, true, true},
      // The client asked to close but sent more: that is read and dropped, not answered.
      {"MoreAfterConnectionCloseIsDrained", {kPingClose + kPing}, {200}, End::kDrainsThenCloses},
      // Its request filled the read exactly: the socket may hold more.
      {"MoreAfterAReadFilledByTheRequest", {CloseRequestOfSize(server::InputBuffer::kStandardCapacity) + kPing}, {200},
       End::kDrainsThenCloses},
      {"MoreAfterHttp10IsDrained", {"GET /ping HTTP/1.0\r\n\r\n" + kPing}, {200}, End::kDrainsThenCloses},
      // The server decided to close: the client may still be sending.
      {"RefusalIsDrained", {"GET /ping HTTP/1.1\r\n\r\n"}, {400}, End::kDrainsThenCloses},
      {"RefusalStopsThePipeline", {kPing + "GET /ping HTTP/1.1\r\n\r\n" + kPing}, {200, 400}, End::kDrainsThenCloses},
      {.name = "OversizedHeadIsDrained", .pieces = {}, .statuses = {431}, .end = End::kDrainsThenCloses,
       .large_pieces = [] {
         return std::vector<std::string>{"GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n"};
       }},
      {"BodyOverTheLimitIsAnsweredAtOnce", {Post(kLimit + 1, "bbbb")}, {404}, End::kDrainsThenCloses},
      {.name = "ChunkedBodyOverTheLimit", .pieces = {}, .statuses = {404}, .end = End::kDrainsThenCloses,
       .large_pieces = [] {
         return std::vector<std::string>{"POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                         Hex(kLimit + 1) + "\r\n" + std::string(kLimit + 1, 'b')};
       }},
      // Its declared body is longer than the limit, so the drain stops at the limit.
      {"ExpectContinueIsAnsweredAtOnce",
       {"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(2 * kLimit) +
        "\r\nExpect: 100-continue\r\n\r\n"},
       {404}, End::kDrainsThenCloses},
      // Its declared body is under the limit: the drain ends when the body has come.
      {.name = "ExpectContinueUnderTheLimitDrainsTheDeclaredBody",
       .pieces = {"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n"},
       .statuses = {404},
       .end = End::kDrainsTheDeclaredBody,
       .declared = 1000},
      {"RefusalThenTheClientEnds", {"GET /ping HTTP/1.1\r\n\r\n"}, {400}, End::kDrainsUntilTheClientEnds, true, true},
      // A client that does not read gets its answers a part at a time: the server stops
      // reading while its answers wait for room.
      {"ClientThatDoesNotReadIsAnsweredInParts", {Repeat(kPing, kMany)}, std::vector<int>(kMany, 200),
       End::kStaysOpen, false},
  };
}

// The requests that reached the service's GET /ping.
inline int served = 0;

inline void Pong(web::RequestContext& context) {
  ++served;
  context.Recorder().WriteBody("pong");
}

// A service that answers GET `path` with `stage` and every other request with 404; it
// lives as long as the test program.
inline const web::HttpService& ServiceAnswering(std::string_view path, web::Stage stage) {
  auto* service = new web::HttpService();
  web::HandlerList handlers;
  handlers.Append(std::move(stage));
  service->Routes().Register("GET", std::string(path), handlers);
  return *service;
}

// A service that answers GET /ping with "pong" and counts those requests; 404 otherwise.
inline const web::HttpService& CountingService() {
  static const web::HttpService& service = ServiceAnswering("/ping", CHIRP_STAGE(Pong));
  return service;
}

// A service whose GET /ping writes a line of its own ("line\n") to standard output, as an
// access log does, and answers "pong"; 404 otherwise.
inline const web::HttpService& LineWritingService() {
  static const web::HttpService& service = ServiceAnswering("/ping", {[](web::RequestContext& context) {
                                                                        console::Stdout().Write("line\n");
                                                                        context.Recorder().WriteBody("pong");
                                                                      },
                                                                      "LineThenPong"});
  return service;
}

// The statuses of the answers in `out`, whether the last one said it closes, and their bodies.
inline std::vector<int> Statuses(std::string_view out, bool* says_close = nullptr,
                                 std::vector<std::string_view>* bodies = nullptr) {
  std::vector<int> statuses;
  bool close = false;
  while (!out.empty()) {
    const std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos || !out.starts_with("HTTP/1.")) {
      ADD_FAILURE() << "not an answer: " << out.substr(0, 200);
      break;
    }
    const std::string_view head = out.substr(0, end + 4);
    statuses.push_back(std::stoi(std::string(head.substr(9, 3))));
    close = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
    std::size_t length = 0;
    if (std::size_t at = head.find("\r\nContent-Length: "); at != std::string_view::npos) {
      length = std::stoul(std::string(head.substr(at + 18, head.find("\r\n", at + 2) - at - 18)));
    }
    if (bodies != nullptr) bodies->push_back(out.substr(head.size(), length));
    out.remove_prefix(std::min(out.size(), head.size() + length));
  }
  if (says_close != nullptr) *says_close = close;
  return statuses;
}

inline int ServedOf(const std::vector<int>& statuses) {
  return static_cast<int>(std::count(statuses.begin(), statuses.end(), 200));
}

}  // namespace chirp::testing::lifecycle

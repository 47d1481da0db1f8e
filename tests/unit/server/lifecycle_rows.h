// The life of a connection as the HTTP/1 exchange decides it, row by row: what the client
// sends and does, which answers it gets and how the connection ends. The same rows run
// against each back end over a socket pair, and against the exchange alone.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "server/http1/exchange.h"

namespace chirp::testing::lifecycle {

inline const std::string kPing = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
inline const std::string kPingClose = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// How the connection ends once the answers are out.
enum class End {
  kStaysOpen,         // it waits for the next request
  kCloses,            // it closes at once
  kDrainsThenCloses,  // it shuts its sending side and reads and drops what comes, up to the limit
};

struct Row {
  const char* name;
  std::vector<std::string> pieces;  // sent one after another, the server running between them
  std::vector<int> statuses;        // the answers, in order
  End end;
  bool reads = true;  // the client reads as it sends; else only once it has sent everything
  bool ends = false;  // the client shuts its sending side after the last piece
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

inline constexpr std::size_t kLimit = server::kBodyDiscardLimit;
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
      {"BodyUnderTheLimitIsDropped", {Post(kLimit, std::string(kLimit, 'b')) + kPing}, {404, 200}, End::kStaysOpen},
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
      {"ClientEndAfterConnectionClose", {kPingClose + kPing}, {200}, End::kCloses, true, true},
      // The client asked to close but sent more: that is read and dropped, not answered.
      {"MoreAfterConnectionCloseIsDrained", {kPingClose + kPing}, {200}, End::kDrainsThenCloses},
      {"MoreAfterHttp10IsDrained", {"GET /ping HTTP/1.0\r\n\r\n" + kPing}, {200}, End::kDrainsThenCloses},
      // The server decided to close: the client may still be sending.
      {"RefusalIsDrained", {"GET /ping HTTP/1.1\r\n\r\n"}, {400}, End::kDrainsThenCloses},
      {"RefusalStopsThePipeline", {kPing + "GET /ping HTTP/1.1\r\n\r\n" + kPing}, {200, 400}, End::kDrainsThenCloses},
      {"OversizedHeadIsDrained", {"GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n"},
       {431}, End::kDrainsThenCloses},
      {"BodyOverTheLimitIsAnsweredAtOnce", {Post(kLimit + 1, "bbbb")}, {404}, End::kDrainsThenCloses},
      {"ChunkedBodyOverTheLimit",
       {"POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40001\r\n" + std::string(kLimit + 1, 'b')},
       {404}, End::kDrainsThenCloses},
      {"ExpectContinueIsAnsweredAtOnce", {"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"},
       {404}, End::kDrainsThenCloses},
      {"RefusalAfterTheClientEnded", {"GET /ping HTTP/1.1\r\n\r\n"}, {400}, End::kCloses, true, true},
      // A client that does not read gets its answers a part at a time: the server stops
      // reading while its answers wait for room.
      {"ClientThatDoesNotReadIsAnsweredInParts", {Repeat(kPing, kMany)}, std::vector<int>(kMany, 200),
       End::kStaysOpen, false},
  };
}

}  // namespace chirp::testing::lifecycle

// Requests that several end-to-end tests send.
#pragma once

#include <cstddef>
#include <string>

namespace chirp::testing {

inline const std::string kPing = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";

// The most a request head may take: the server's limit plus its read slack.
inline constexpr std::size_t kHeadLimit = 1048576 + 4096;

// A GET /ping head of exactly `total` bytes, filled with fields of 1000 bytes.
inline std::string HeadOfSize(std::size_t total) {
  std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\n";
  const std::string field = "X-Fill: " + std::string(990, 'a') + "\r\n";
  while (head.size() + field.size() + 2 <= total) head += field;
  std::size_t left = total - head.size() - 2;
  if (left > 0) head += "X-Last: " + std::string(left - 10, 'b') + "\r\n";
  return head + "\r\n";
}

// A GET /ping head with fields of 1000 bytes until it holds more than `size` bytes.
inline std::string HeadOver(std::size_t size) {
  std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\n";
  const std::string field = "X-Fill: " + std::string(990, 'a') + "\r\n";
  while (head.size() <= size) head += field;
  return head + "\r\n";
}

}  // namespace chirp::testing

// Fakes for service tests without sockets: a response that records what reaches it, and
// requests parsed from raw bytes by the server layer's own parser and mapping.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/request_mapping.h"
#include "web/response.h"

namespace chirp::testing {

class FakeResponse final : public web::Response {
 public:
  web::HeaderFields& Fields() override { return fields; }
  void SendHeader(int status) override {
    ++header_sends;
    sent_status = status;
    sent_fields.clear();
    for (const auto& entry : fields) sent_fields.emplace_back(entry.name, entry.value);
  }
  web::WriteResult WriteBody(std::string_view bytes) override {
    if (write_error) return {0, write_error};
    body.append(bytes);
    return {bytes.size(), nullptr};
  }

  std::string SentField(const std::string& name) const {
    for (const auto& [n, v] : sent_fields) {
      if (web::EqualsIgnoreCase(n, name)) return v;
    }
    return {};
  }
  bool HasSentField(const std::string& name) const {
    for (const auto& field : sent_fields) {
      if (web::EqualsIgnoreCase(field.first, name)) return true;
    }
    return false;
  }

  web::HeaderFields fields;
  std::vector<std::pair<std::string, std::string>> sent_fields;  // as they were when the header went out
  int sent_status = 0;
  int header_sends = 0;
  std::string body;
  web::ErrorPtr write_error;
};

// A request parsed from its wire form; the request's views point into the parser.
struct ParsedRequest {
  explicit ParsedRequest(const std::string& raw, std::string remote = "127.0.0.1:40000") : remote_address(std::move(remote)) {
    parser.header_limit(1 << 20);
    boost::beast::error_code ec;
    parser.eager(false);
    parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
    if (ec || !parser.is_header_done()) {
      ADD_FAILURE() << "request did not parse: " << ec.message();
      return;
    }
    outcome = server::MapRequest(parser.get(), parser.keep_alive(), remote_address, request);
  }

  std::string remote_address;
  server::RequestParser parser;
  server::MappingOutcome outcome;
  web::Request request;
};

}  // namespace chirp::testing

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace chirp::testing {

// Captures what the process writes to a standard stream while it lives.
class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd), saved_(dup(fd)) {
    std::fflush(nullptr);
    file_ = std::tmpfile();
    dup2(fileno(file_), fd_);
  }
  ~CapturedFd() {
    dup2(saved_, fd_);
    close(saved_);
    std::fclose(file_);
  }
  std::string Text() const {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = pread(fileno(file_), buffer, sizeof buffer, offset)) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return text;
  }

 private:
  int fd_;
  int saved_;
  std::FILE* file_;
};

}  // namespace chirp::testing

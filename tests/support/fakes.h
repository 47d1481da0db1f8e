// Fakes for service tests without sockets: a response that records what reaches it, and
// requests read from raw bytes by the server layer's own reader.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "server/http1/request_reader.h"
#include "web/http_service.h"
#include "web/ip_address.h"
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
      if (base::EqualsIgnoreCase(n, name)) return v;
    }
    return {};
  }
  bool HasSentField(const std::string& name) const {
    for (const auto& field : sent_fields) {
      if (base::EqualsIgnoreCase(field.first, name)) return true;
    }
    return false;
  }

  web::HeaderFields fields;
  std::vector<std::pair<std::string, std::string>> sent_fields;  // as they were when the header went out
  int sent_status = 0;
  int header_sends = 0;
  std::string body;
  base::ErrorPtr write_error;
};

// A peer from its address text ("127.0.0.1", "::1") and port.
inline web::Peer PeerAt(std::string_view address, std::uint16_t port, std::uint32_t zone = 0) {
  std::optional<web::IpAddress> parsed = web::ParseIpAddress(address);
  if (!parsed) ADD_FAILURE() << "not an address: " << address;
  return {parsed.value_or(web::IpAddress()), port, zone};
}

// A request read from its wire form by the server layer's own reader; the request's views
// point into the arena.
struct ParsedRequest {
  explicit ParsedRequest(const std::string& raw, web::Peer from = PeerAt("127.0.0.1", 40000))
      : peer(from), input(raw.size() + 1) {
    raw.copy(input.WritePointer(), raw.size());
    input.Commit(raw.size());
    reader.emplace(arena, request, &peer);
    step = reader->Read(input);
    if (step == server::RequestReader::Step::kHeadReady) step = reader->Read(input);
    if (step == server::RequestReader::Step::kNeedMore && !reader->is_header_done()) {
      ADD_FAILURE() << "request head incomplete";
    }
  }
  ParsedRequest(const ParsedRequest&) = delete;
  ParsedRequest& operator=(const ParsedRequest&) = delete;

  bool Refused() const { return step == server::RequestReader::Step::kRefuse; }

  web::Peer peer;
  server::InputBuffer input;
  server::Arena arena;
  web::Request request;
  std::optional<server::RequestReader> reader;
  server::RequestReader::Step step = server::RequestReader::Step::kNeedMore;
};

// A request read from its wire form with a context of the service reset over a fake response,
// ready for a stage list to run or for dispatch.
struct ServedRequest {
  explicit ServedRequest(const web::HttpService& of, const std::string& raw = "GET / HTTP/1.1\r\nHost: x\r\n\r\n")
      : service(of), context(of), parsed(raw) {
    context.Reset(response, parsed.request);
  }
  void Dispatch() { service.Dispatch(context, response, parsed.request); }

  const web::HttpService& service;
  web::RequestContext context;
  ParsedRequest parsed;
  FakeResponse response;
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

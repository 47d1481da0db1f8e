#include "server/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>

#include <boost/beast/http/error.hpp>

#include "console/diagnostics.h"
#include "server/event_loop.h"

namespace chirp::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// The request line is well-formed ("method SP target SP version") but names a version other
// than 1.0 and 1.1 ("HTTP/2.0"): 505 for that; any other malformed line is a 400.
bool NamesAnotherVersion(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  std::size_t first = line.find(' ');
  if (first == 0 || first == std::string_view::npos) return false;
  std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos || second == first + 1) return false;
  std::string_view version = line.substr(second + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
         digit(version[7]) && version != "HTTP/1.0" && version != "HTTP/1.1";
}

// Whether the parser, waiting for more of a chunked body, already holds what it waits for.
// It reads a quoted chunk extension past the end of its line and waits for the closing
// quote, and it takes a chunk line or the trailer section only once it is complete: a
// complete line it did not take is malformed, and the waiting input is bounded.
bool ChunkedBodyStuck(std::string_view pending) {
  if (pending.size() >= kHeadLimit) return true;
  std::string_view line = pending.starts_with("\r\n") ? pending.substr(2) : pending;
  std::string_view size = line.substr(0, line.find_first_not_of("0123456789abcdefABCDEF"));
  const bool last_chunk = !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
  // The last chunk waits for the end of the trailer section.
  return line.find(last_chunk ? "\r\n\r\n" : "\r\n") != std::string_view::npos;
}

int StatusForParseError(const error_code& ec, std::string_view head) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::bad_version && NamesAnotherVersion(head)) return 505;
  return 400;
}

// Feeds bytes to the parser. The parser's field storage refuses a single field beyond its
// size limit by throwing; that is a field too large for this server.
std::size_t Feed(RequestParser& parser, std::string_view bytes, error_code& ec) {
  try {
    return parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  } catch (const std::length_error&) {
    ec = http::error::header_limit;
    return 0;
  }
}

std::string_view DetailForParseError(const error_code& ec) {
  if (ec == http::error::header_limit) return {};
  if (ec == http::error::bad_version) return "unsupported or malformed HTTP version";
  if (ec == http::error::bad_method) return "malformed method";
  if (ec == http::error::bad_target) return "malformed request target";
  if (ec == http::error::bad_field) return "malformed header field name";
  if (ec == http::error::bad_value) return "malformed header field value";
  if (ec == http::error::bad_content_length) return "invalid Content-Length";
  if (ec == http::error::multiple_content_length) return "conflicting Content-Length";
  if (ec == http::error::bad_transfer_encoding) return "invalid Transfer-Encoding";
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) return "malformed chunked body";
  if (ec == http::error::bad_line_ending) return "malformed line ending";
  return "malformed request";
}

bool ExpectsContinue(const web::Request& request) {
  return web::EqualsIgnoreCase(request.Header("Expect"), "100-continue");
}

}  // namespace

void AppendRemoteAddress(std::string& out, const asio::ip::tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  char text[64];
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    char* p = text;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *p++ = '.';
      p = std::to_chars(p, text + sizeof text, bytes[i]).ptr;
    }
    out.append(text, p);
  } else {
    out.push_back('[');
    out.append(address.to_string());
    out.push_back(']');
  }
  out.push_back(':');
  auto end = std::to_chars(text, text + sizeof text, peer.port()).ptr;
  out.append(text, end);
}

Connection::Connection(EventLoop& loop, int fd, const asio::ip::tcp::endpoint& peer)
    : loop_(loop), fd_(fd) {
  AppendRemoteAddress(remote_address_, peer);
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
  loop_.Release(input_);
  loop_.Release(slot_);
  loop_.Release(output_);
}

bool Connection::Start() {
  if (loop_.Ready().Watch(fd_, *this) == 0) return true;
  Close();
  return false;
}

void Connection::OnReady(std::uint32_t events) {
  constexpr std::uint32_t kInput = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  constexpr std::uint32_t kRoom = EPOLLOUT | EPOLLHUP | EPOLLERR;
  if (events & kInput) readable_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hung_up_ = true;
  switch (phase_) {
    case Phase::kReading:
      if (readable_) Serve();
      break;
    case Phase::kWriting:
      if (events & kRoom) ContinueFlush();
      break;
    case Phase::kLingering:
      if (readable_) LingerRead();
      break;
  }
  if (Closed()) loop_.Forget(*this);  // destroys this connection
}

void Connection::Serve() {
  while (true) {
    switch (ReadAndAnswer()) {
      case Next::kContinue:
        continue;
      case Next::kWait:
        ReleaseIdleState();
        phase_ = Phase::kReading;
        return;
      case Next::kStop:
        return;
    }
  }
}

Connection::Next Connection::ReadAndAnswer() {
  if (input_ == nullptr) input_ = loop_.AcquireInput();
  if (input_->Writable() == 0) input_->Grow();
  const std::size_t room = input_->Writable();
  ssize_t got;
  do {
    got = ::recv(fd_, input_->WritePointer(), room, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    readable_ = false;
    return Next::kWait;
  }
  if (got < 0) {
    Close();
    return Next::kStop;
  }
  const std::size_t n = static_cast<std::size_t>(got);
  if (n == 0) {
    // The client closed its side: answer what it sent in full, then close.
    peer_closed_ = true;
    close_after_output_ = true;
  }
  // Each loop is run by one thread, so a short read means the socket was drained and
  // the next arrival will be reported; but a read stops short of the client's end, which
  // was reported already, so after a hang-up the socket is read until it says so.
  if (n < room && !hung_up_) readable_ = false;
  input_->Commit(n);
  HandleInput();
  Next flushed = Flush();
  if (flushed != Next::kContinue) return flushed;
  if (close_after_output_) {
    Linger();
    return Next::kStop;
  }
  return readable_ ? Next::kContinue : Next::kWait;
}

void Connection::HandleInput() {
  while (!stop_parsing_) {
    if (slot_ == nullptr) {
      if (input_->empty()) return;
      slot_ = loop_.AcquireSlot();
      starved_ = 0;
      RequestParser& parser = slot_->parser.emplace(std::piecewise_construct, std::make_tuple(),
                                                    std::make_tuple(ArenaAllocator<char>(&slot_->arena)));
      // The head limit is counted here; the parser's own is only a backstop above it.
      parser.header_limit(2 * kHeadLimit);
      slot_->head_size = 0;
      parser.body_limit(boost::none);
      parser.eager(false);
      slot_->remote_address.assign(remote_address_);
    }
    if (!AdvanceRequest()) return;
  }
}

bool Connection::AdvanceRequest() {
  RequestParser& parser = *slot_->parser;
  error_code ec;
  if (!parser.is_header_done()) {
    std::string_view bytes = input_->Readable();
    if (bytes.size() <= starved_) return false;
    std::size_t used = Feed(parser, bytes, ec);
    // The parser may take the start line and still need more for the fields.
    input_->Consume(used);
    slot_->head_size += used;
    starved_ = ec == http::error::need_more ? input_->Readable().size() : 0;
    if (ec == http::error::need_more) {
      // Whatever is buffered belongs to this head until it ends.
      if (slot_->head_size + input_->Readable().size() < kHeadLimit) return false;
      ec = http::error::header_limit;
    }
    if (!ec && slot_->head_size > kHeadLimit) ec = http::error::header_limit;
    if (ec) {
      Refuse(StatusForParseError(ec, bytes), DetailForParseError(ec));
      return false;
    }
  }
  if (!slot_->mapped) {
    MappingOutcome outcome = MapRequest(parser.get(), parser.keep_alive(), slot_->remote_address, slot_->request);
    if (outcome.kind == MappingOutcome::kReject) {
      Refuse(outcome.status, outcome.reason);
      return false;
    }
    slot_->mapped = true;
    if (outcome.kind == MappingOutcome::kOptionsAsterisk && parser.is_done()) {
      AnswerOptionsAsterisk();
      return true;
    }
    parser.eager(true);
  }
  if (!parser.is_done()) {
    auto length = parser.content_length();
    if ((length && *length > kBodyDiscardLimit) || ExpectsContinue(slot_->request)) {
      AnswerWithService(true);
      return false;
    }
    std::string_view bytes = input_->Readable();
    if (bytes.size() <= starved_) return false;
    // Re-reading a last chunk it has seen, the parser asserts that it holds at least 5 bytes
    // (as for "\r\n0\r\n"), though a body may start with "0\r\n" and one more byte may
    // follow alone. Every chunked body ends in "0\r\n\r\n", so waiting for 5 holds back nothing.
    if (starved_ > 0 && parser.chunked() && bytes.size() < 5) return false;
    std::size_t used = Feed(parser, bytes, ec);
    input_->Consume(used);
    starved_ = ec == http::error::need_more ? input_->Readable().size() : 0;
    if (ec && ec != http::error::need_more) {
      Refuse(400, DetailForParseError(ec));
      return false;
    }
    if (ec == http::error::need_more && parser.chunked() && ChunkedBodyStuck(input_->Readable())) {
      Refuse(400, "malformed chunked body");
      return false;
    }
    if (parser.get().body().received > kBodyDiscardLimit) {
      AnswerWithService(true);
      return false;
    }
    if (!parser.is_done()) return false;
  }
  if (slot_->request.target == "*" && slot_->request.method == "OPTIONS") {
    AnswerOptionsAsterisk();
  } else {
    AnswerWithService(false);
  }
  return true;
}

void Connection::AnswerWithService(bool force_close) {
  if (output_ == nullptr) output_ = loop_.AcquireOutput();
  RequestSlot& slot = *slot_;
  web::Request& request = slot.request;
  const bool will_close = force_close || request.wants_close;
  const std::size_t mark = output_->size();
  slot.answer.Reset(*output_, request.version_minor, request.method == "HEAD");
  // Dispatch raises nothing by design; should a failure escape it all the same, this
  // connection ends and the others go on.
  std::string failure;
  try {
    loop_.Service().Dispatch(slot.context, slot.answer, request);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    output_->resize(mark);
    console::WriteDiagnostic("http: failure serving " + slot.remote_address + ": " + failure);
    close_after_output_ = stop_parsing_ = true;
    ReleaseSlot();
    return;
  }
  if (request.raw_query.find(';') != std::string_view::npos) {
    console::WriteDiagnostic(
        "http: the query holds \";\", which is not a query separator; parts of the query may be dropped when it "
        "is parsed");
  }
  slot.answer.Finish(will_close, !will_close && request.version_minor == 0);
  if (will_close) close_after_output_ = stop_parsing_ = true;
  ReleaseSlot();
}

void Connection::AnswerOptionsAsterisk() {
  if (output_ == nullptr) output_ = loop_.AcquireOutput();
  web::Request& request = slot_->request;
  slot_->answer.Reset(*output_, request.version_minor, false);
  slot_->answer.SendHeader(200);
  slot_->answer.Finish(request.wants_close, !request.wants_close && request.version_minor == 0);
  if (request.wants_close) close_after_output_ = stop_parsing_ = true;
  ReleaseSlot();
}

void Connection::Refuse(int status, std::string_view detail) {
  if (output_ == nullptr) output_ = loop_.AcquireOutput();
  HeldAnswer& answer = slot_->answer;
  answer.Reset(*output_, 1, false);
  answer.Fields().Set("Content-Type", "text/plain; charset=utf-8");
  answer.SendHeader(status);
  std::string body;
  body.append(std::to_string(status)).push_back(' ');
  body.append(http::obsolete_reason(static_cast<http::status>(status)));
  if (!detail.empty()) body.append(": ").append(detail);
  answer.WriteBody(body);
  answer.Finish(true, false);
  close_after_output_ = stop_parsing_ = true;
  ReleaseSlot();
}

void Connection::ReleaseSlot() {
  loop_.Release(slot_);
  slot_ = nullptr;
}

Connection::Next Connection::Flush() {
  if (output_ == nullptr || output_->empty()) return Next::kContinue;
  written_ = 0;
  ContinueFlush();
  return output_ == nullptr && !Closed() ? Next::kContinue : Next::kStop;
}

// Sends what is left of the output. Done, the output goes back to the loop; without room,
// the connection waits for it; on a failure, it closes.
void Connection::ContinueFlush() {
  while (written_ < output_->size()) {
    ssize_t n = ::send(fd_, output_->data() + written_, output_->size() - written_, MSG_NOSIGNAL);
    if (n >= 0) {
      written_ += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      phase_ = Phase::kWriting;
      return;
    }
    Close();
    return;
  }
  loop_.Release(output_);
  output_ = nullptr;
  if (phase_ == Phase::kWriting) {
    phase_ = Phase::kReading;
    OnFlushed();
  }
}

// The output that waited for room has gone out.
void Connection::OnFlushed() {
  if (close_after_output_) return Linger();
  // Input left over from before the write may hold complete requests.
  if (input_ != nullptr && !input_->empty()) {
    HandleInput();
    if (Flush() != Next::kContinue) return;
    if (close_after_output_) return Linger();
  }
  if (readable_) return Serve();
  ReleaseIdleState();
}

void Connection::Linger() {
  // Closing with unread input would reset the connection and could destroy the answer
  // in flight, so the sending side is shut first and what the client still sends is read
  // and dropped, up to the discard limit.
  ::shutdown(fd_, SHUT_WR);
  if (peer_closed_) return Close();
  ReleaseSlot();
  phase_ = Phase::kLingering;
  if (readable_) LingerRead();
}

void Connection::LingerRead() {
  if (input_ == nullptr) input_ = loop_.AcquireInput();
  while (true) {
    input_->Consume(input_->Readable().size());
    ssize_t n = ::recv(fd_, input_->WritePointer(), input_->Writable(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return Close();
    lingered_ += static_cast<std::size_t>(n);
    if (lingered_ > kBodyDiscardLimit) return Close();
  }
  readable_ = false;
  loop_.Release(input_);
  input_ = nullptr;
}

void Connection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  loop_.Release(input_);
  input_ = nullptr;
  ReleaseSlot();
  loop_.Release(output_);
  output_ = nullptr;
}

void Connection::ReleaseIdleState() {
  if (input_ != nullptr && input_->empty() && slot_ == nullptr) {
    loop_.Release(input_);
    input_ = nullptr;
  }
}

}  // namespace chirp::server

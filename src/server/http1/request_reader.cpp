#include "server/http1/request_reader.h"

#include <algorithm>
#include <array>

#include <boost/beast/http/error.hpp>

#include "base/text.h"
#include "web/ip_address.h"
#include "web/path_clean.h"

namespace chirp::server {

namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

// Stops the parser at a fault this reader found; what the fault was is kept beside it.
error_code ReaderFault() { return boost::system::errc::make_error_code(boost::system::errc::protocol_error); }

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

std::string_view DetailForParseError(const error_code& ec) {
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

// A parser of its own for a request line that has ended while the reader's parser waits.
// That parser reads the version as 8 bytes and waits for them even past the line's end,
// and once it has waited it looks at the line again only when the whole head is there; so
// it is handed the same line alone, ended, and tells at once whether the line is sound.
class LineProbe final : public http::basic_parser<true> {
 public:
  bool sound = false;  // the line was taken whole

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {
    sound = true;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, boost::beast::string_view, boost::beast::string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

// A line feed without the carriage return before it, at or after `from`: no line of a head
// or of chunked framing ends that way, and the parser would wait for a CRLF that cannot
// mend it. The byte before `from` is looked at again, for a CRLF split between reads.
bool HoldsBareLineFeed(std::string_view pending, std::size_t from) {
  for (std::size_t at = pending.find('\n', from); at != std::string_view::npos; at = pending.find('\n', at + 1)) {
    if (at == 0 || pending[at - 1] != '\r') return true;
  }
  return false;
}

bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// "scheme://authority", the length of it, or 0 when the target is not in absolute form.
std::size_t AbsolutePrefix(std::string_view target, std::string_view& scheme, std::string_view& authority) {
  std::size_t colon = target.find("://");
  if (colon == 0 || colon == std::string_view::npos) return 0;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(target[i], i == 0)) return 0;
  }
  std::size_t start = colon + 3;
  std::size_t end = target.find_first_of("/?", start);
  if (end == std::string_view::npos) end = target.size();
  if (end == start) return 0;
  scheme = target.substr(0, colon);
  authority = target.substr(start, end - start);
  return end;
}

bool EqualsChunked(std::string_view token) { return base::EqualsIgnoreCase(token, "chunked"); }

bool IsHexDigit(char c) { return base::HexValue(c) >= 0; }

// unreserved / sub-delims, looked up in a table: every request's Host is checked with it.
constexpr std::array<bool, 256> kUnreservedOrSubDelim = [] {
  std::array<bool, 256> table{};
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool IsUnreservedOrSubDelim(char c) { return kUnreservedOrSubDelim[static_cast<unsigned char>(c)]; }

// reg-name = *( unreserved / pct-encoded / sub-delims ); an IPv4 address is one too.
bool IsRegName(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) return false;
      i += 2;
    } else if (!IsUnreservedOrSubDelim(text[i])) {
      return false;
    }
  }
  return true;
}

// The inside of "[...]": an IPv6 address, or IPvFuture ("v" 1*HEXDIG "." 1*( unreserved /
// sub-delims / ":" )).
bool IsIpLiteral(std::string_view inside) {
  if (!inside.empty() && (inside.front() == 'v' || inside.front() == 'V')) {
    std::size_t dot = inside.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
    for (std::size_t i = 1; i < dot; ++i) {
      if (!IsHexDigit(inside[i])) return false;
    }
    for (char c : inside.substr(dot + 1)) {
      if (c != ':' && !IsUnreservedOrSubDelim(c)) return false;
    }
    return true;
  }
  std::optional<web::IpAddress> address = web::ParseIpAddress(inside);
  return address && !address->FromIpv4Text();
}

}  // namespace

bool IsValidHost(std::string_view value) {
  std::string_view port;
  if (!value.empty() && value.front() == '[') {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos || !IsIpLiteral(value.substr(1, close - 1))) return false;
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    std::size_t colon = value.find(':');
    if (!IsRegName(value.substr(0, colon))) return false;
    if (colon != std::string_view::npos) port = value.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

RequestReader::RequestReader(Arena& arena, web::Request& request, const web::Peer* peer)
    : arena_(arena), request_(request) {
  request_.Reset();
  request_.peer = peer;
  // The head limit is counted here; the parser's own is only a backstop above it.
  header_limit(2 * kHeadLimit);
  body_limit(boost::none);
  eager(false);
}

RequestReader::Step RequestReader::Read(InputBuffer& input) {
  if (refusal_.status != 0) return Step::kRefuse;
  return is_header_done() ? ReadBody(input) : ReadHead(input);
}

RequestReader::Step RequestReader::ReadHead(InputBuffer& input) {
  std::string_view bytes = input.Readable();
  if (bytes.size() <= starved_) return Step::kNeedMore;
  error_code ec;
  std::size_t used = put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  // The parser may take the start line and still need more for the fields.
  input.Consume(used);
  head_size_ += used;
  if (used > 0) scan_ = {};
  if (refusal_.status != 0) return head_size_ > kHeadLimit ? Refuse(431, {}) : Step::kRefuse;
  if (ec == http::error::need_more) {
    std::string_view pending = input.Readable();
    starved_ = pending.size();
    // Whatever is buffered belongs to this head until it ends.
    if (head_size_ + pending.size() >= kHeadLimit) return Refuse(431, {});
    if (HoldsBareLineFeed(pending, scan_.scanned)) return Refuse(400, "malformed line ending");
    // Bytes after the request line's end cannot mend it: once the end is here, it is judged.
    if (!line_sound_) {
      const std::size_t end = pending.find('\n', scan_.scanned);
      if (end != std::string_view::npos) {
        const Refusal refusal = CheckLine(pending.substr(0, end + 1));
        if (refusal.status != 0) return Refuse(refusal.status, refusal.detail);
        line_sound_ = true;
      }
    }
    scan_.scanned = pending.size();
    return Step::kNeedMore;
  }
  starved_ = 0;
  if (ec == http::error::header_limit) {
    // Within the limit, the parser's own limit is the 4096 bytes it unfolds a folded
    // value into (RFC 9112 5.2 lets a server refuse obsolete folding).
    if (head_size_ + bytes.size() - used >= kHeadLimit) return Refuse(431, {});
    return Refuse(400, "folded header field too large");
  }
  if (ec == http::error::bad_version && NamesAnotherVersion(bytes)) return Refuse(505, DetailForParseError(ec));
  if (ec) return Refuse(400, DetailForParseError(ec));
  if (head_size_ > kHeadLimit) return Refuse(431, {});
  if (is_done()) return Step::kDone;
  eager(true);
  return Step::kHeadReady;
}

RequestReader::Step RequestReader::ReadBody(InputBuffer& input) {
  std::string_view bytes = input.Readable();
  if (bytes.size() <= starved_) return Step::kNeedMore;
  // Re-reading a last chunk it has seen, the parser asserts that it holds at least 5 bytes
  // (as for "\r\n0\r\n"), though a body may start with "0\r\n" and one more byte may
  // follow alone. Every chunked body ends in "0\r\n\r\n", so waiting for 5 holds back nothing.
  if (starved_ > 0 && chunked() && bytes.size() < 5) return Step::kNeedMore;
  error_code ec;
  std::size_t used = put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  input.Consume(used);
  if (used > 0) scan_ = {};
  starved_ = ec == http::error::need_more ? input.Readable().size() : 0;
  if (ec && ec != http::error::need_more) return Refuse(400, DetailForParseError(ec));
  if (ec == http::error::need_more && chunked() && ChunkedBodyStuck(input.Readable())) {
    return Refuse(400, "malformed chunked body");
  }
  return is_done() ? Step::kDone : Step::kNeedMore;
}

// Whether the parser, waiting for more of a chunked body, already holds what it waits for.
// It reads a quoted chunk extension past the end of its line and waits for the closing
// quote, and it takes a chunk line or the trailer section only once it is complete: a
// complete line it did not take is malformed, and the waiting input is bounded. Only what
// came since the last look is searched; a CRLF, or the CRLF CRLF that ends the trailers,
// may straddle the two.
bool RequestReader::ChunkedBodyStuck(std::string_view pending) {
  if (pending.size() >= kHeadLimit || HoldsBareLineFeed(pending, scan_.scanned)) return true;
  const std::size_t line = pending.starts_with("\r\n") ? 2 : 0;
  auto resume = [&](std::size_t back) { return std::max(line, scan_.scanned > back ? scan_.scanned - back : 0); };
  if (scan_.line_end == std::string_view::npos) {
    scan_.line_end = pending.find("\r\n", resume(1));
    if (scan_.line_end != std::string_view::npos) {
      std::string_view text = pending.substr(line, scan_.line_end - line);
      std::string_view size = text.substr(0, text.find_first_not_of("0123456789abcdefABCDEF"));
      scan_.last_chunk = !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
    }
  }
  // The last chunk waits for the end of the trailer section; any other complete line is left.
  const bool stuck = scan_.line_end != std::string_view::npos &&
                     (!scan_.last_chunk || pending.find("\r\n\r\n", resume(3)) != std::string_view::npos);
  scan_.scanned = pending.size();
  return stuck;
}

// `line` ends in CRLF (a bare line feed is refused before). The parser refuses it as it
// would once the head were complete; a version cut short by the line's end is one it reads
// as 8 bytes and would refuse as malformed.
RequestReader::Refusal RequestReader::CheckLine(std::string_view line) {
  LineProbe probe;
  probe.header_limit(2 * kHeadLimit);
  error_code ec;
  probe.put(boost::asio::buffer(line.data(), line.size()), ec);
  if (probe.sound) return {};
  if (ec == http::error::need_more) ec = http::error::bad_version;
  if (ec == http::error::bad_version && NamesAnotherVersion(line)) return {505, DetailForParseError(ec)};
  return {400, DetailForParseError(ec)};
}

RequestReader::Step RequestReader::Refuse(int status, std::string_view detail) {
  refusal_ = {status, detail};
  return Step::kRefuse;
}

std::string_view RequestReader::Keep(std::string_view text) {
  if (text.empty()) return {};
  char* copy = static_cast<char*>(arena_.Allocate(text.size(), 1));
  std::memcpy(copy, text.data(), text.size());
  return {copy, text.size()};
}

// The views the parser hands over point into the input, or into a buffer of its own for a
// folded value, so everything kept is copied into the arena first.
void RequestReader::on_request_impl(http::verb, boost::beast::string_view method_str,
                                    boost::beast::string_view target, int version, error_code&) {
  request_.method = Keep(method_str);
  request_.target = Keep(target);
  version_ = version;
  line_sound_ = true;
}

void RequestReader::on_response_impl(int, boost::beast::string_view, int, error_code& ec) {
  // A request parser never reads a status line.
  ec = ReaderFault();
}

void RequestReader::on_field_impl(http::field name, boost::beast::string_view name_string,
                                  boost::beast::string_view value, error_code&) {
  const web::Field& field = request_.fields.emplace_back(web::Field{Keep(name_string), Keep(value)});
  switch (name) {
    case http::field::host:
      if (++hosts_ == 1) request_.host = field.value;
      if (!IsValidHost(field.value)) bad_host_ = true;
      break;
    case http::field::content_length:
      content_length_ = true;
      break;
    case http::field::transfer_encoding:
      transfer_encoding_ = true;
      for (std::string_view rest = field.value;;) {
        std::size_t comma = rest.find(',');
        std::string_view token = base::Trim(rest.substr(0, comma), " \t");
        if (!token.empty()) request_.transfer_codings.push_back(token);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      break;
    default:
      break;
  }
}

void RequestReader::on_header_impl(error_code& ec) {
  refusal_ = CheckHead();
  if (refusal_.status != 0) ec = ReaderFault();
}

RequestReader::Refusal RequestReader::CheckHead() {
  if (version_ != 10 && version_ != 11) return {505, "HTTP version not supported"};
  request_.version_major = 1;
  request_.version_minor = version_ % 10;
  request_.wants_close = !keep_alive();

  if (hosts_ > 1) return {400, "too many Host fields"};
  if (hosts_ == 0 && version_ == 11) return {400, "missing required Host field"};
  if (bad_host_) return {400, "invalid Host field"};

  const auto& codings = request_.transfer_codings;
  if (transfer_encoding_ && content_length_) return {400, "Content-Length with Transfer-Encoding"};
  if (transfer_encoding_ && codings.empty()) return {400, "empty Transfer-Encoding"};
  if (!codings.empty()) {
    std::size_t chunked = 0;
    for (std::string_view coding : codings) chunked += EqualsChunked(coding) ? 1 : 0;
    if (chunked > 1 || (chunked == 1 && !EqualsChunked(codings.back()))) {
      return {400, "chunked must be the last transfer coding"};
    }
    if (codings.size() > 1 || chunked == 0) return {501, "unsupported transfer encoding"};
    // HTTP/1.0 has no transfer codings: its framing is suspect, so the connection ends after it.
    if (version_ == 10) request_.wants_close = server_closes_ = true;
  }
  return CheckTarget();
}

RequestReader::Refusal RequestReader::CheckTarget() {
  web::Request& request = request_;
  std::string_view target = request.target;
  std::string_view path_and_query;
  if (target == "*") {
    if (request.method != "OPTIONS") return {400, "invalid request target"};
    options_asterisk_ = true;
    return {};
  }
  if (target.empty()) return {400, "invalid request target"};
  if (target.front() == '/') {
    path_and_query = target;
  } else if (std::size_t end = AbsolutePrefix(target, request.scheme, request.authority); end != 0) {
    request.host = request.authority;
    path_and_query = target.substr(end);
  } else if (request.method == "CONNECT" && target.find_first_of("/?#") == std::string_view::npos &&
             target.find(':') != std::string_view::npos) {
    // authority-form: there is no path.
    path_and_query = {};
  } else {
    return {400, "invalid request target"};
  }

  std::size_t question = path_and_query.find('?');
  if (question != std::string_view::npos) {
    request.has_query = true;
    request.raw_query = path_and_query.substr(question + 1);
    path_and_query = path_and_query.substr(0, question);
  }
  if (!web::PercentDecodePath(request.path, path_and_query)) return {400, "invalid escape in the path"};
  return {};
}

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

std::size_t RequestReader::on_body_impl(boost::beast::string_view body, error_code&) {
  body_received_ += body.size();
  return body.size();
}

void RequestReader::on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) {}

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) {
  body_received_ += body.size();
  return body.size();
}

void RequestReader::on_finish_impl(error_code&) {}

}  // namespace chirp::server

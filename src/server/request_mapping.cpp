/*
 * Fills the service's request from a parsed head and settles whether it is dispatched, answered as
 * "OPTIONS *" or rejected with a status. Checks run in a fixed order, version, Host, transfer
 * codings, then target, and the first failure decides the answer. A rejected request may therefore
 * be only partly filled. Most of what is stored are views into the head, while the path is decoded
 * into the request's own field.
 */
#include "server/request_mapping.h"

#include "web/path_clean.h"

namespace chirp::server {

namespace {

namespace http = boost::beast::http;

MappingOutcome Reject(int status, std::string_view reason) { return {MappingOutcome::kReject, status, reason}; }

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

bool EqualsChunked(std::string_view token) { return web::EqualsIgnoreCase(token, "chunked"); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits the Transfer-Encoding values into codings; only "chunked" alone is implemented.
MappingOutcome CheckTransferCodings(web::Request& request) {
  // Repeated fields add to one list in the order they arrived, as if their values were joined by
  // commas. Empty elements are skipped, so ", chunked," yields one coding.
  for (const web::Field& field : request.fields) {
    if (!web::EqualsIgnoreCase(field.name, "Transfer-Encoding")) continue;
    std::string_view rest = field.value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view token = Trim(rest.substr(0, comma));
      if (!token.empty()) request.transfer_codings.push_back(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  const auto& codings = request.transfer_codings;
  // Two framings at once leave the body's length ambiguous, so this is refused before the codings
  // themselves are looked at.
  if (request.HasHeader("Transfer-Encoding") && request.HasHeader("Content-Length")) {
    return Reject(400, "Content-Length with Transfer-Encoding");
  }
  if (codings.empty()) {
    if (request.HasHeader("Transfer-Encoding")) return Reject(400, "empty Transfer-Encoding");
    return {};
  }
  std::size_t chunked = 0;
  for (std::string_view coding : codings) chunked += EqualsChunked(coding) ? 1 : 0;
  // Misplaced or repeated chunked is malformed, while a well-formed list with other codings is
  // merely unsupported: "chunked, gzip" gets 400, "gzip, chunked" and "gzip" get 501.
  if (chunked > 1 || (chunked == 1 && !EqualsChunked(codings.back()))) {
    return Reject(400, "chunked must be the last transfer coding");
  }
  if (codings.size() > 1 || chunked == 0) return Reject(501, "unsupported transfer encoding");
  return {};
}

}  // namespace

MappingOutcome MapRequest(const RequestParser::value_type& head, bool keep_alive, std::string_view remote_address,
                          web::Request& request) {
  request.Reset();
  const unsigned version = head.version();
  if (version != 10 && version != 11) return Reject(505, "HTTP version not supported");
  request.version_major = 1;
  request.version_minor = static_cast<int>(version % 10);
  request.method = head.method_string();
  request.target = head.target();
  request.remote_address = remote_address;
  request.wants_close = !keep_alive;

  std::size_t hosts = 0;
  for (const auto& field : head) {
    request.fields.push_back({field.name_string(), field.value()});
    if (field.name() == http::field::host) {
      // The first Host is kept, and the count is judged after the loop: more than one fails in
      // either version, none fails only in HTTP/1.1.
      if (++hosts == 1) request.host = field.value();
    }
  }
  if (hosts > 1) return Reject(400, "too many Host fields");
  if (hosts == 0 && version == 11) return Reject(400, "missing required Host field");

  if (MappingOutcome codings = CheckTransferCodings(request); codings.kind == MappingOutcome::kReject) return codings;
  // HTTP/1.0 has no transfer codings: its framing is suspect, so the connection ends after it.
  if (version == 10 && !request.transfer_codings.empty()) request.wants_close = true;

  std::string_view target = request.target;
  std::string_view path_and_query;
  if (target == "*") {
    if (request.method != "OPTIONS") return Reject(400, "invalid request target");
    return {MappingOutcome::kOptionsAsterisk, 0, {}};
  }
  if (target.empty()) return Reject(400, "invalid request target");
  if (target.front() == '/') {
    path_and_query = target;
  } else if (std::size_t end = AbsolutePrefix(target, request.scheme, request.authority); end != 0) {
    // An absolute target's authority replaces the Host field's value, though the Host checks above
    // still had to pass.
    request.host = request.authority;
    path_and_query = target.substr(end);
  } else if (request.method == "CONNECT" && target.find_first_of("/?#") == std::string_view::npos &&
             target.find(':') != std::string_view::npos) {
    // authority-form: there is no path.
    path_and_query = {};
  } else {
    return Reject(400, "invalid request target");
  }

  std::size_t question = path_and_query.find('?');
  if (question != std::string_view::npos) {
    request.has_query = true;
    request.raw_query = path_and_query.substr(question + 1);
    path_and_query = path_and_query.substr(0, question);
  }
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path, and the
  // query itself is passed on with its escapes.
  if (!web::PercentDecodePath(request.path, path_and_query)) return Reject(400, "invalid escape in the path");
  return {};
}

}  // namespace chirp::server

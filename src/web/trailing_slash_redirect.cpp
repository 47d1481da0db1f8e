/*
 * Answers a request by flipping the final "/" of its path and redirecting the client there. The
 * path, with any forwarded prefix, is flipped and stored back in the request, then escaped and
 * joined with scheme, authority and query into one target. A target without a scheme is cleaned
 * before it is sent. Fields and status go to the recorder before the body, and the closing
 * SendHeader serves the answers that have none.
 */
#include "web/trailing_slash_redirect.h"

#include "console/debug_channel.h"
#include "web/http_service.h"
#include "web/path_clean.h"
#include "web/request_context.h"

namespace chirp::web {

namespace {

// The request's path, behind a trusted peer's X-Forwarded-Prefix when there is one.
std::string PrefixedPath(const RequestContext& context) {
  const Request& request = context.Req();
  if (!context.Service().IsTrustedPeer(request.peer)) return request.path;
  std::string prefix = CleanPath(request.Header("X-Forwarded-Prefix"));
  if (prefix == ".") return request.path;
  // A prefix that is not a path is taken from the root, so the redirect never leaves the
  // site ("//host" and "scheme:..." targets cannot come out of it).
  if (prefix.front() != '/') prefix.insert(0, 1, '/');
  return prefix + "/" + request.path;
}

}  // namespace

std::string ResolveRedirectTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::string(target);
  std::size_t query = target.find('?');
  std::string_view path = target.substr(0, query);
  std::string resolved = CleanPath(path);
  // Cleaning can drop the final "/", which is the very thing the redirect is about, so it is put
  // back. If "/a/../b/?q=1" cleans to "/b", the result is "/b/?q=1"; a path that cleans to "/"
  // gets no second slash.
  if (path.size() > 1 && path.back() == '/' && resolved.back() != '/') resolved.push_back('/');
  if (query != std::string_view::npos) resolved.append(target.substr(query));
  return resolved;
}

void AnswerTrailingSlashRedirect(RequestContext& context) {
  Request& request = context.Req();
  std::string p = PrefixedPath(context);
  if (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  } else {
    p.push_back('/');
  }
  request.path = p;

  std::string target;
  if (!request.scheme.empty()) {
    target.append(request.scheme).append("://").append(request.authority);
  }
  AppendEscapedPath(target, request.path);
  if (request.has_query) target.append("?").append(request.raw_query);

  // 307 makes the client repeat the same method and body, so a POST does not turn into a GET; HEAD
  // gets 307 as well.
  const int status = request.method == "GET" ? 301 : 307;
  console::WriteDebugLine("redirecting request %d: %s --> %s", status, request.path, target);

  std::string resolved = request.scheme.empty() ? ResolveRedirectTarget(target) : target;
  ResponseRecorder& recorder = context.Recorder();
  HeaderFields& fields = recorder.Fields();
  // Read before the fields change: a Content-Type set earlier holds back both the default type and
  // the HTML body.
  const bool had_content_type = fields.Has("Content-Type");
  std::string location;
  AppendLowerHexEscapedHigh(location, resolved);
  fields.Set("Location", location);
  if (!had_content_type && (request.method == "GET" || request.method == "HEAD")) {
    fields.Set("Content-Type", "text/html; charset=utf-8");
  }
  recorder.SetStatus(status);
  if (!had_content_type && request.method == "GET") {
    std::string body = "<a href=\"";
    AppendHtmlEscaped(body, resolved);
    body.append("\">").append(status == 301 ? "Moved Permanently" : "Temporary Redirect").append("</a>.\n\n");
    recorder.WriteBody(body);
  }
  recorder.SendHeader();
}

}  // namespace chirp::web

/*
 * Picks the handlers for a request, runs them through the context and makes sure an answer goes
 * out. A route match wins; otherwise a trailing slash redirect may apply, and all else ends in the
 * not-found answer, which still runs the common stages.
 */
#include "web/http_service.h"

#include "console/debug_channel.h"
#include "web/trailing_slash_redirect.h"

namespace chirp::web {

void HttpService::Use(Stage stage) { stages_.Append(std::move(stage)); }

void HttpService::Dispatch(RequestContext& context, Response& response, Request& request) const {
  // The context is recycled, so it is reset before anything reads it.
  context.Reset(response, request);
  const std::string& path = request.path;
  const MethodTable* table = routes_.Find(request.method);
  if (table == nullptr) return AnswerNotFound(context);

  RouteMatch match = table->Lookup(path);
  if (match.handlers != nullptr) {
    context.SetHandlers(*match.handlers);
    context.RunNext();
    // Covers handlers that set a status but wrote no body.
    context.Recorder().SendHeader();
    return;
  }
  // These get 404 even when the table hints at a slash variant.
  if (request.method == "CONNECT" || path == "/") return AnswerNotFound(context);
  if (match.trailing_slash_hint && settings_.TrailingSlashRedirect) return AnswerTrailingSlashRedirect(context);
  AnswerNotFound(context);
}

void HttpService::AnswerNotFound(RequestContext& context) const {
  static constexpr std::string_view kBody = "404 page not found";
  ResponseRecorder& recorder = context.Recorder();
  // Set before the stages run, so they see 404 and may replace it.
  recorder.SetStatus(404);
  context.SetHandlers(stages_);
  context.RunNext();
  // A stage that already sent the header has answered; one that only changed the status gets no
  // default body.
  if (recorder.HeaderSent()) return;
  if (recorder.RecordedStatus() != 404) {
    recorder.SendHeader();
    return;
  }
  recorder.Fields().Set("Content-Type", "text/plain");
  WriteResult result = recorder.WriteBody(kBody);
  if (result.error) {
    console::WriteDebugLine("cannot write message to writer during serve error: %v", result.error->Message());
  }
}

bool HttpService::InTrustedProxyRanges(const IpAddress& address) const {
  return settings_.TrustedProxyRanges.Contains(address);
}

bool HttpService::IsTrustedPeer(const Peer* peer) const {
  // The null test must come first, as the rest reads through the pointer.
  return peer != nullptr && peer->zone == 0 && InTrustedProxyRanges(peer->address);
}

}  // namespace chirp::web

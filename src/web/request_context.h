// The state of one request in flight: its request, the recorder over its answer, the
// handler list being run with the position in it, and its errors. Recycled between requests.
#pragma once

#include <cstdint>
#include <string>

#include "web/handler_list.h"
#include "web/request.h"
#include "web/request_errors.h"
#include "web/response_recorder.h"

namespace chirp::web {

class HttpService;

class RequestContext {
 public:
  static constexpr std::int8_t kAbortPosition = 63;

  explicit RequestContext(const HttpService& service) : service_(&service) {}
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // Prepares the context for a new request: status 200, size -1, no handlers, position -1,
  // no errors.
  void Reset(Response& response, Request& request);
  void SetHandlers(const HandlerList& handlers) { handlers_ = &handlers; }

  // Runs the remaining stages; a stage that calls it runs all later stages first.
  void RunNext();
  // No further stage starts, in this RunNext or any enclosing one.
  void Stop() { position_ = kAbortPosition; }
  void StopWithStatus(int code);

  std::int8_t Position() const { return position_; }

  const HttpService& Service() const { return *service_; }
  Request& Req() { return *request_; }
  const Request& Req() const { return *request_; }
  ResponseRecorder& Recorder() { return recorder_; }
  const ResponseRecorder& Recorder() const { return recorder_; }
  RequestErrors& Errors() { return errors_; }
  const RequestErrors& Errors() const { return errors_; }

  // The client's address as text: the peer, or a trusted peer's forwarded client; empty
  // when the connection's remote address is not an IP address.
  std::string ClientAddress() const;
  void AppendClientAddress(std::string& out) const;

 private:
  const HttpService* service_;
  Request* request_ = nullptr;
  const HandlerList* handlers_ = nullptr;
  std::int8_t position_ = -1;
  ResponseRecorder recorder_;
  RequestErrors errors_;
};

// Appends an error to the request's errors: a RequestError found in its chain as it is,
// otherwise a new private one. Raises a Failure "err is nil" for an absent error.
const RequestError& AddRequestError(RequestContext& context, base::ErrorPtr error);

}  // namespace chirp::web

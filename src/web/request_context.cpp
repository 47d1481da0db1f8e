/*
 * Steps a request through its handler list by one position shared between nested RunNext calls,
 * and collects its errors. Reset drops the handler list, so SetHandlers must follow it before
 * RunNext can run a stage.
 */
#include "web/request_context.h"

#include "web/failure.h"

namespace chirp::web {

void RequestContext::Reset(Response& response, Request& request) {
  request_ = &request;
  recorder_.Reset(response);
  handlers_ = nullptr;
  position_ = -1;
  errors_.Clear();
}

void RequestContext::RunNext() {
  ++position_;
  while (handlers_ != nullptr && position_ >= 0 && static_cast<std::size_t>(position_) < handlers_->size()) {
    (*handlers_)[static_cast<std::size_t>(position_)].run(*this);
    // With three stages, if stage 0 calls RunNext, the inner loop runs 1 and 2 and leaves position
    // 3; this step makes it 4 and the outer loop ends.
    ++position_;
  }
}

void RequestContext::StopWithStatus(int code) {
  recorder_.SetStatus(code);
  recorder_.SendHeader();
  Stop();
}

const RequestError& AddRequestError(RequestContext& context, base::ErrorPtr error) {
  if (!error) throw Failure(std::string("err is nil"));
  if (const RequestError* found = base::FindInChain<RequestError>(error.get())) {
    // Keep the entry alive through the chain's owner while sharing the found entry.
    context.Errors().Append(RequestErrors::Entry(error, found));
  } else {
    context.Errors().Append(std::make_shared<RequestError>(std::move(error), ErrorKind::kPrivate));
  }
  return *context.Errors()[context.Errors().size() - 1];
}

}  // namespace chirp::web

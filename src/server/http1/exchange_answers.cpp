// How an exchange answers: a request through the service, "OPTIONS *" itself, a refusal,
// and the 503 of a shed connection. Each writes its answer to the output and says whether
// the connection closes after it. The lifecycle around them is in exchange.cpp.
#include "server/http1/exchange.h"

#include <exception>
#include <string>

#include "console/diagnostics.h"
#include "server/http1/request_reader.h"

namespace chirp::server {

std::string& Exchange::OutputForAnswer() {
  if (output_ == nullptr) output_ = pool_.AcquireOutput();
  return *output_;
}

void Exchange::AnswerWithService(bool force_close) {
  std::string& output = OutputForAnswer();
  RequestSlot& slot = *slot_;
  web::Request& request = slot.request;
  const bool will_close = force_close || request.wants_close;
  const std::size_t mark = output.size();
  slot.answer.Reset(output, request.version_minor, request.method == "HEAD");
  // Dispatch raises nothing by design; should a failure escape it all the same, this
  // connection ends and the others go on.
  std::string failure;
  try {
    pool_.Service().Dispatch(slot.context, slot.answer, request);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    output.resize(mark);
    try {
      console::WriteDiagnostic("http: failure serving " + peer_.Text() + ": " + failure);
    } catch (const std::bad_alloc&) {
      // No memory to say more: the failure is not passed over in silence all the same.
      console::WriteDiagnostic("http: failure serving a request; no memory to describe it");
    }
    reason_ = CloseReason::kFailure;
    ReleaseSlot();
    return;
  }
  if (request.raw_query.find(';') != std::string_view::npos) {
    console::WriteDiagnostic(
        "http: the query holds \";\", which is not a query separator; parts of the query may be dropped when it "
        "is parsed");
  }
  slot.answer.Finish(will_close, !will_close && request.version_minor == 0);
  if (will_close) {
    reason_ = force_close || slot.reader->ServerCloses() ? CloseReason::kServerCloses : CloseReason::kClientAsked;
  }
  ReleaseSlot();
}

void Exchange::AnswerOptionsAsterisk() {
  std::string& output = OutputForAnswer();
  web::Request& request = slot_->request;
  slot_->answer.Reset(output, request.version_minor, false);
  slot_->answer.SendHeader(200);
  slot_->answer.Finish(request.wants_close, !request.wants_close && request.version_minor == 0);
  if (request.wants_close) {
    reason_ = slot_->reader->ServerCloses() ? CloseReason::kServerCloses : CloseReason::kClientAsked;
  }
  ReleaseSlot();
}

void Exchange::Refuse(int status, std::string_view detail, CloseReason reason) {
  std::string& output = OutputForAnswer();
  FrameRefusal(slot_->answer, output, status, detail);
  reason_ = reason;
  ReleaseSlot();
}

void Exchange::AnswerShed() {
  const std::size_t mark = output_ == nullptr ? 0 : output_->size();
  try {
    slot_ = pool_.AcquireSlot();
    // Refuse frames the answer in the slot, closes after it and gives the slot back.
    Refuse(503, "too much request input held", CloseReason::kShed);
  } catch (const std::bad_alloc&) {
    ReleaseSlot();
    if (output_ != nullptr) output_->resize(mark);
    AnswerOutOfMemory();
  }
}

namespace {
// The answer to a connection whose request cannot have the memory it needs: made once, at
// start-up, so that giving it needs none.
const std::string& OutOfMemoryAnswer() {
  static const std::string answer = [] {
    const std::string body = "503 Service Unavailable: no memory for the request";
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  return answer;
}
// Made before any connection is served.
[[maybe_unused]] const std::string& kMadeAtStart = OutOfMemoryAnswer();
}  // namespace

void Exchange::AnswerOutOfMemory() {
  // The answers of this part not sent yet go with it: there is no room to add to them.
  ReleaseOutput();
  // Only read and sent, never written: the pool never gets it back.
  output_ = const_cast<std::string*>(&OutOfMemoryAnswer());
  output_constant_ = true;
  reason_ = CloseReason::kOutOfMemory;
}

}  // namespace chirp::server

/*
 * Keeps status and body size in step with what goes to the Response, using size -1 as the mark of
 * an unsent header.
 */
#include "web/response_recorder.h"

#include "console/debug_channel.h"

namespace chirp::web {

void ResponseRecorder::Reset(Response& response) {
  response_ = &response;
  status_ = 200;
  size_ = -1;
}

void ResponseRecorder::SetStatus(int code) {
  if (code <= 0 || code == status_) return;
  if (HeaderSent()) {
    console::WriteDebugLine("[WARNING] Headers were already written. Wanted to override status code %d with %d",
                            status_, code);
  }
  status_ = code;
}

void ResponseRecorder::SendHeader() {
  if (HeaderSent()) return;
  // Must precede the first addition in WriteBody, or the total would start from -1.
  size_ = 0;
  response_->SendHeader(status_);
}

WriteResult ResponseRecorder::WriteBody(std::string_view bytes) {
  SendHeader();
  WriteResult result = response_->WriteBody(bytes);
  // Counts accepted bytes even when the result also carries an error.
  size_ += static_cast<std::int64_t>(result.count);
  return result;
}

}  // namespace chirp::web

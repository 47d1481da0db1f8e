// Wraps the server's answer for one request: records the status (200 at the start) and
// the body size (-1 until the header is sent), and sends the header at the first write.
#pragma once

#include <cstdint>
#include <string_view>

#include "web/header_fields.h"
#include "web/response.h"

namespace chirp::web {

class ResponseRecorder {
 public:
  void Reset(Response& response);

  // Records a status; ignored when not positive or unchanged. After the header went out
  // the peer keeps the sent status, the change is recorded and warned about.
  void SetStatus(int code);
  void SendHeader();
  WriteResult WriteBody(std::string_view bytes);

  int RecordedStatus() const { return status_; }
  std::int64_t WrittenSize() const { return size_; }
  bool HeaderSent() const { return size_ != -1; }
  HeaderFields& Fields() { return response_->Fields(); }

 private:
  Response* response_ = nullptr;
  int status_ = 200;
  std::int64_t size_ = -1;
};

}  // namespace chirp::web

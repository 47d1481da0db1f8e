// The server's side of one answer. The status line and the service's fields are framed
// when the service sends the header; the body is held until the service returns, so the
// answer always goes out with its Content-Length.
#pragma once

#include <string>
#include <string_view>

#include "web/header_fields.h"
#include "web/response.h"

namespace chirp::server {

class HeldAnswer final : public web::Response {
 public:
  // Starts an answer that frames into `out` (after what `out` already holds).
  void Reset(std::string& out, int version_minor, bool head_request);

  web::HeaderFields& Fields() override { return fields_; }
  void SendHeader(int status) override;
  web::WriteResult WriteBody(std::string_view bytes) override;

  // Completes the answer in `out`: Date, Content-Length, Connection and the body.
  void Finish(bool will_close, bool announce_keep_alive);

  int Status() const { return status_; }

 private:
  std::string* out_ = nullptr;
  web::HeaderFields fields_;
  std::string body_;
  int version_minor_ = 1;
  int status_ = 0;
  bool head_request_ = false;
  bool header_sent_ = false;
};

// The server's own refusal of a request it will not pass on: HTTP/1.1, a short text body
// ("400 Bad Request: <detail>"), and the connection closes after it.
void FrameRefusal(HeldAnswer& answer, std::string& out, int status, std::string_view detail);

// Appends "HTTP/1.<minor> <code> <reason>\r\n".
void AppendStatusLine(std::string& out, int version_minor, int status);
// Whether answers with this status carry neither a body nor a Content-Length.
bool StatusHasNoBody(int status);

}  // namespace chirp::server

/*
 * Frames HTTP/1 answers as text appended to a caller's string. Reset binds an answer to that
 * string, SendHeader appends the status line and the service's fields, and WriteBody only collects
 * bytes. Finish then adds the length, which is known only at that point, and the body, so several
 * answers can follow one another in one string.
 */
#include "server/http1/held_answer.h"

#include <boost/beast/http/status.hpp>

#include "base/decimal.h"
#include "server/http1/http_date.h"

namespace chirp::server {

void AppendStatusLine(std::string& out, int version_minor, int status) {
  out.append(version_minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ");
  base::AppendDecimal(out, status);
  out.push_back(' ');
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out.append(reason == "<unknown-status>" ? std::string_view("Unknown") : std::string_view(reason));
  out.append("\r\n");
}

// Content-Type is set before SendHeader, which writes the fields out. Status 503 with a detail
// gives the body "503 Service Unavailable: " and the detail.
void FrameRefusal(HeldAnswer& answer, std::string& out, int status, std::string_view detail) {
  answer.Reset(out, 1, false);
  answer.Fields().Set("Content-Type", "text/plain; charset=utf-8");
  answer.SendHeader(status);
  std::string body;
  base::AppendDecimal(body, status);
  body.push_back(' ');
  body.append(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
  if (!detail.empty()) body.append(": ").append(detail);
  answer.WriteBody(body);
  answer.Finish(true, false);
}

bool StatusHasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

void HeldAnswer::Reset(std::string& out, int version_minor, bool head_request) {
  out_ = &out;
  fields_.Clear();
  body_.clear();
  version_minor_ = version_minor;
  status_ = 0;
  head_request_ = head_request;
  header_sent_ = false;
}

void HeldAnswer::SendHeader(int status) {
  // The first status stands; later calls append nothing.
  if (header_sent_) return;
  header_sent_ = true;
  status_ = status;
  AppendStatusLine(*out_, version_minor_, status);
  // The service's fields in ascending order of name; a handful at most, so a selection
  // over the entries in place, allocating nothing.
  const web::HeaderFields::Entry* last = nullptr;
  for (std::size_t emitted = 0; emitted < fields_.size(); ++emitted) {
    const web::HeaderFields::Entry* next = nullptr;
    for (const auto& entry : fields_) {
      // Equal names go by address, so repeats are each written once: b, a, a leaves as lower a,
      // higher a, b.
      bool after_last = last == nullptr || entry.name > last->name || (entry.name == last->name && &entry > last);
      if (!after_last) continue;
      if (next == nullptr || entry.name < next->name || (entry.name == next->name && &entry < next)) next = &entry;
    }
    out_->append(next->name).append(": ").append(next->value).append("\r\n");
    last = next;
  }
}

web::WriteResult HeldAnswer::WriteBody(std::string_view bytes) {
  body_.append(bytes);
  return {bytes.size(), nullptr};
}

void HeldAnswer::Finish(bool will_close, bool announce_keep_alive) {
  if (!header_sent_) SendHeader(200);
  std::string& out = *out_;
  out.append("Date: ").append(HttpDateNow()).append("\r\n");
  const bool no_body = StatusHasNoBody(status_);
  // A HEAD answer still states the length of the body it omits, while a 204 or 304 drops both.
  if (!no_body) {
    out.append("Content-Length: ");
    base::AppendDecimal(out, body_.size());
    out.append("\r\n");
  }
  // Closing takes precedence; with neither flag no Connection field is sent, which HTTP/1.1 reads
  // as staying open.
  if (will_close) {
    out.append("Connection: close\r\n");
  } else if (announce_keep_alive) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  if (!no_body && !head_request_) out.append(body_);
}

}  // namespace chirp::server

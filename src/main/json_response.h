// Writes a value as a compact JSON answer through the request's recorder.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "web/request_context.h"

namespace chirp {

// Records the status, sets Content-Type "application/json; charset=utf-8" unless a stage
// set one, and writes the encoded value. Raises a web::Failure when the value cannot be
// encoded (text that is not UTF-8) or the body cannot be written.
void WriteJsonResponse(web::RequestContext& context, int status, const nlohmann::json& value);

// Compact JSON with object members in ascending byte order of their names, and <, >, &,
// U+2028 and U+2029 escaped so the text is safe inside HTML. Raises web::Failure.
void EncodeJson(std::string& out, const nlohmann::json& value);

// A value encoded once, for an answer that never varies: writing it copies its text and
// builds, encodes and frees nothing per request.
class EncodedJson {
 public:
  // Raises web::Failure as EncodeJson does.
  explicit EncodedJson(const nlohmann::json& value) { EncodeJson(text_, value); }
  std::string_view Text() const { return text_; }

 private:
  std::string text_;
};

// WriteJsonResponse for a value encoded beforehand: the same status, Content-Type and body.
void WriteJsonResponse(web::RequestContext& context, int status, const EncodedJson& value);

}  // namespace chirp

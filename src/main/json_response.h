// Writes a value as a compact JSON answer through the request's recorder.
#pragma once

#include <string>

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

}  // namespace chirp

#include "main/json_response.h"

#include "web/failure.h"

namespace chirp {

void EncodeJson(std::string& out, const nlohmann::json& value) {
  std::string encoded;
  try {
    encoded = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    throw web::Failure(std::make_shared<web::WrappedError>("json: cannot encode value", web::MakeError(e.what())));
  }
  // These bytes only occur inside strings, so escaping them in the whole text is exact.
  out.reserve(out.size() + encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '<') {
      out.append("\\u003c");
    } else if (c == '>') {
      out.append("\\u003e");
    } else if (c == '&') {
      out.append("\\u0026");
    } else if (c == '\xE2' && i + 2 < encoded.size() && encoded[i + 1] == '\x80' &&
               (encoded[i + 2] == '\xA8' || encoded[i + 2] == '\xA9')) {
      out.append(encoded[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      out.push_back(c);
    }
  }
}

void WriteJsonResponse(web::RequestContext& context, int status, const nlohmann::json& value) {
  web::ResponseRecorder& recorder = context.Recorder();
  recorder.SetStatus(status);
  if (!recorder.Fields().Has("Content-Type")) {
    recorder.Fields().Set("Content-Type", "application/json; charset=utf-8");
  }
  std::string body;
  EncodeJson(body, value);
  web::WriteResult result = recorder.WriteBody(body);
  if (result.error) throw web::Failure(result.error);
}

}  // namespace chirp

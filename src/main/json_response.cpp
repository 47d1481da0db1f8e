#include "main/json_response.h"

#include "web/failure.h"

namespace chirp {

namespace {

// Whether a byte may start a sequence that is escaped after encoding: <, > and & or the
// first byte of U+2028 and U+2029.
bool MayNeedEscape(char c) { return c == '<' || c == '>' || c == '&' || c == '\xE2'; }

// A thread's serializer, kept with the buffer it writes to: making one looks up the
// locale and allocates its output adapter.
struct Encoder {
  std::string encoded;
  nlohmann::detail::serializer<nlohmann::json> serializer{nlohmann::detail::output_adapter<char>(encoded), ' ',
                                                          nlohmann::json::error_handler_t::strict};
};

}  // namespace

void EncodeJson(std::string& out, const nlohmann::json& value) {
  // Encoded into a per-thread buffer, then copied with the HTML-sensitive characters
  // escaped. These bytes only occur inside strings, so escaping them in the whole text is
  // exact.
  thread_local Encoder encoder;
  encoder.encoded.clear();
  try {
    encoder.serializer.dump(value, false, false, 0);
  } catch (const nlohmann::json::exception& e) {
    throw web::Failure(std::make_shared<web::WrappedError>("json: cannot encode value", web::MakeError(e.what())));
  }
  std::string_view text(encoder.encoded);
  while (!text.empty()) {
    std::size_t special = 0;
    while (special < text.size() && !MayNeedEscape(text[special])) ++special;
    out.append(text.substr(0, special));
    if (special == text.size()) break;
    char c = text[special];
    text.remove_prefix(special + 1);
    if (c == '<') {
      out.append("\\u003c");
    } else if (c == '>') {
      out.append("\\u003e");
    } else if (c == '&') {
      out.append("\\u0026");
    } else if (text.size() >= 2 && text[0] == '\x80' && (text[1] == '\xA8' || text[1] == '\xA9')) {
      out.append(text[1] == '\xA8' ? "\\u2028" : "\\u2029");
      text.remove_prefix(2);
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
  thread_local std::string body;
  body.clear();
  EncodeJson(body, value);
  web::WriteResult result = recorder.WriteBody(body);
  if (result.error) throw web::Failure(result.error);
}

}  // namespace chirp

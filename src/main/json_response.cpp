#include "main/json_response.h"

#include "web/failure.h"

namespace chirp {

namespace {

// Whether a byte may start a sequence that is escaped after encoding: <, > and & or the
// first byte of U+2028 and U+2029.
bool MayNeedEscape(char c) { return c == '<' || c == '>' || c == '&' || c == '\xE2'; }

// The library's public ways to encode (dump, operator<<) make a new output adapter on every
// call, one heap allocation each, and dump returns a new string. Its serializer, kept per
// thread with the buffer it writes to, allocates nothing once the buffer has grown. The
// serializer is not public API and may change in any release, so it is used in this function
// alone and only with the version it was checked against.
static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11,
              "EncodeCompact uses nlohmann::detail::serializer as in 3.11: check it against this version");

// `value` as compact JSON, in a buffer of the calling thread that the next call reuses. Raises
// what the serializer raises.
std::string_view EncodeCompact(const nlohmann::json& value) {
  struct Encoder {
    std::string encoded;
    nlohmann::detail::serializer<nlohmann::json> serializer{nlohmann::detail::output_adapter<char>(encoded), ' ',
                                                            nlohmann::json::error_handler_t::strict};
  };
  thread_local Encoder encoder;
  encoder.encoded.clear();
  encoder.serializer.dump(value, false, false, 0);
  return encoder.encoded;
}

}  // namespace

void EncodeJson(std::string& out, const nlohmann::json& value) {
  // Encoded into a per-thread buffer, then copied with the HTML-sensitive characters
  // escaped. These bytes only occur inside strings, so escaping them in the whole text is
  // exact.
  std::string_view text;
  try {
    text = EncodeCompact(value);
  } catch (const nlohmann::json::exception& e) {
    throw web::Failure(std::make_shared<base::WrappedError>("json: cannot encode value", base::MakeError(e.what())));
  }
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

namespace {

void WriteEncoded(web::RequestContext& context, int status, std::string_view body) {
  web::ResponseRecorder& recorder = context.Recorder();
  recorder.SetStatus(status);
  if (!recorder.Fields().Has("Content-Type")) {
    recorder.Fields().Set("Content-Type", "application/json; charset=utf-8");
  }
  web::WriteResult result = recorder.WriteBody(body);
  if (result.error) throw web::Failure(result.error);
}

}  // namespace

void WriteJsonResponse(web::RequestContext& context, int status, const nlohmann::json& value) {
  thread_local std::string body;
  body.clear();
  EncodeJson(body, value);
  WriteEncoded(context, status, body);
}

void WriteJsonResponse(web::RequestContext& context, int status, const EncodedJson& value) {
  WriteEncoded(context, status, value.Text());
}

}  // namespace chirp

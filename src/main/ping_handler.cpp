#include "main/ping_handler.h"

#include "main/json_response.h"

namespace chirp {

void PingHandler(web::RequestContext& context) {
  // The answer never varies, so it is encoded once, by the first request.
  static const EncodedJson answer(nlohmann::json{{"message", "pong"}});
  WriteJsonResponse(context, 200, answer);
}

}  // namespace chirp

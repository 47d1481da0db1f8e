#include "main/ping_handler.h"

#include "main/json_response.h"

namespace chirp {

void PingHandler(web::RequestContext& context) {
  WriteJsonResponse(context, 200, nlohmann::json::object({{"message", "pong"}}));
}

}  // namespace chirp

#include "main/ping_handler.h"

#include "main/json_response.h"

namespace chirp {

void PingHandler(web::RequestContext& context) {
  nlohmann::json answer;
  answer["message"] = "pong";
  WriteJsonResponse(context, 200, answer);
}

}  // namespace chirp

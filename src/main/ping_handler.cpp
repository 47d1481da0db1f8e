#include "main/ping_handler.h"

#include "main/json_response.h"

namespace chirp {

void PingHandler(web::RequestContext& context) {
  nlohmann::json answer(nlohmann::json::value_t::object);
  answer.get_ref<nlohmann::json::object_t&>().emplace("message", "pong");
  WriteJsonResponse(context, 200, answer);
}

}  // namespace chirp

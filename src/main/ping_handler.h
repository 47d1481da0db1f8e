// The handler of GET /ping: 200 with {"message":"pong"}.
#pragma once

#include "web/request_context.h"

namespace chirp {

void PingHandler(web::RequestContext& context);

}  // namespace chirp

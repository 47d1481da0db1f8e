// The program from its entry to its end, shared by chirp and by test programs that serve
// some routes more: the run mode, the process set-up, the greeting, the service with its
// ping route, and serving until it fails.
#pragma once

#include <span>
#include <string_view>

#include "web/handler_list.h"

namespace chirp {

// A route served besides GET /ping, behind the service's stages.
struct ExtraRoute {
  std::string_view method;
  std::string_view path;
  web::Stage handler;
};

// Runs the program and returns its exit status: 1 once serving has ended (it ends only by
// failing, and a supervisor may restart it); an unrecognised run mode stops it with 2.
int RunProgram(std::span<const ExtraRoute> extra_routes = {});

}  // namespace chirp

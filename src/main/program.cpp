#include "main/program.h"

#include <csignal>
#include <cstdlib>

#include "console/run_mode.h"
#include "console/stream.h"
#include "console/tag.h"
#include "main/ping_handler.h"
#include "main/process_setup.h"
#include "main/startup.h"

namespace chirp {

int RunProgram(std::span<const ExtraRoute> extra_routes) {
  const char* mode = std::getenv(console::kModeVariable);
  console::SelectRunMode(mode != nullptr ? mode : "");
  // A reader that went away must not end the program: failed console and socket writes
  // are handled where they happen.
  std::signal(SIGPIPE, SIG_IGN);
  EndOnSignalsAsInit();
  RaiseDescriptorLimit();
  console::Stdout().Write("hello 5\n");

  web::HttpService service = CreateDefaultService();
  RegisterRoute(service, "GET", "/ping", {CHIRP_STAGE(chirp::PingHandler)});
  for (const ExtraRoute& route : extra_routes) RegisterRoute(service, route.method, route.path, {route.handler});
  // Serving ends only by failing: status 1 tells a supervisor so, and that a restart may help.
  return StartServing(service) ? 1 : 0;
}

}  // namespace chirp

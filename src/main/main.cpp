// chirp: answers GET /ping with {"message":"pong"}.
#include <csignal>
#include <cstdlib>

#include "console/run_mode.h"
#include "console/stream.h"
#include "console/tag.h"
#include "main/ping_handler.h"
#include "main/process_setup.h"
#include "main/startup.h"

int main() {
  const char* mode = std::getenv(chirp::console::kModeVariable);
  chirp::console::SelectRunMode(mode != nullptr ? mode : "");
  // A reader that went away must not end the program: failed console and socket writes
  // are handled where they happen.
  std::signal(SIGPIPE, SIG_IGN);
  chirp::EndOnSignalsAsInit();
  chirp::RaiseDescriptorLimit();
  chirp::console::Stdout().Write("hello 5\n");

  chirp::web::HttpService service = chirp::CreateDefaultService();
  chirp::RegisterRoute(service, "GET", "/ping", {CHIRP_STAGE(chirp::PingHandler)});
  // Serving ends only by failing: status 1 tells a supervisor so, and that a restart may help.
  return chirp::StartServing(service) ? 1 : 0;
}

// chirp's own start-up with extra routes that fail on purpose, for end-to-end tests of
// the failure guard through the real server layer.
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "console/run_mode.h"
#include "console/stream.h"
#include "console/tag.h"
#include "main/ping_handler.h"
#include "main/startup.h"
#include "server/http1/input_budget.h"
#include "web/recovery/failure.h"

namespace {

void FailBeforeHeader(chirp::web::RequestContext& context) {
  context.Recorder().Fields().Set("X-Before", "set");
  throw std::runtime_error("failed before the header");
}

void FailAfterHeader(chirp::web::RequestContext& context) {
  context.Recorder().WriteBody("partial");
  throw chirp::web::Failure(chirp::base::MakeError("failed after the header"));
}

}  // namespace

int main() {
  const char* mode = std::getenv(chirp::console::kModeVariable);
  chirp::console::SelectRunMode(mode != nullptr ? mode : "");
  std::signal(SIGPIPE, SIG_IGN);
  chirp::web::HttpService service = chirp::CreateDefaultService();
  chirp::RegisterRoute(service, "GET", "/ping", {CHIRP_STAGE(chirp::PingHandler)});
  chirp::RegisterRoute(service, "GET", "/fail/before", {CHIRP_STAGE(FailBeforeHeader)});
  chirp::RegisterRoute(service, "GET", "/fail/after", {CHIRP_STAGE(FailAfterHeader)});
  // A bound small enough for a test to reach with a few connections.
  if (const char* bound = std::getenv("CHIRP_TEST_INPUT_BOUND")) {
    chirp::server::ProcessInputBudget().SetBound(std::strtoull(bound, nullptr, 10));
  }
  chirp::StartServing(service);
  return 0;
}

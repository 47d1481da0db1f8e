// chirp as it starts, with extra routes that fail on purpose, for end-to-end tests of the
// failure guard through the real server layer.
#include <array>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "main/program.h"
#include "server/http1/input_budget.h"
#include "server/http1/shed_notice.h"
#include "web/failure.h"
#include "web/request_context.h"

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
  // A bound small enough for a test to reach with a few connections; the server keeps a
  // bound that is set before it starts.
  if (const char* bound = std::getenv("CHIRP_TEST_INPUT_BOUND")) {
    chirp::server::ProcessInputBudget().SetBound(std::strtoull(bound, nullptr, 10));
  }
  // A shed notice interval short enough for a test to wait out.
  if (const char* interval = std::getenv("CHIRP_TEST_SHED_INTERVAL_MS")) {
    chirp::server::SetShedNoticeInterval(std::chrono::milliseconds(std::strtoll(interval, nullptr, 10)));
  }
  const std::array<chirp::ExtraRoute, 2> failing = {{
      {"GET", "/fail/before", CHIRP_STAGE(FailBeforeHeader)},
      {"GET", "/fail/after", CHIRP_STAGE(FailAfterHeader)},
  }};
  return chirp::RunProgram(failing);
}

// The HTTP/1.1 server: listens on ":port" on all local addresses (one dual-stack socket),
// runs one event loop per CPU the process may use, and hands every request to the service.
#pragma once

#include <string_view>

#include "web/error.h"
#include "web/http_service.h"

namespace chirp::server {

// Serves until accepting fails for good, and returns that error. A failed listen returns
// at once. Transient accept failures are logged and retried with a growing wait.
web::ErrorPtr Serve(const web::HttpService& service, std::string_view address);

// The number of CPUs in this process's affinity mask (at least 1).
unsigned UsableCpuCount();

// The wait after the n-th consecutive transient accept failure (n from 1): 5 ms doubling up to 1 s.
long AcceptRetryDelayMs(int consecutive_failures);

// What a failed accept leads to, by its errno: a connection its client gave up before it was
// taken is passed over at once (a back-off would let a client that aborts connections in a
// loop hold accepting up for everyone); other transient failures wait and retry; the rest
// end serving.
enum class AcceptFailure { kRetryAtOnce, kRetryAfterWait, kEndServing };
AcceptFailure ClassifyAcceptError(int error);

}  // namespace chirp::server

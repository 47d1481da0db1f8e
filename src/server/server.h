// The HTTP/1.1 server: listens on ":port" on all local addresses (one dual-stack socket),
// runs one event loop per CPU the process may use (its affinity mask, cut to its cgroup's CPU
// quota), and hands every request to the service.
// The loops run on io_uring where the kernel allows it, and on epoll where it does not.
#pragma once

#include <string_view>

#include "base/error.h"
#include "web/http_service.h"

namespace chirp::server {

// Serves until accepting fails for good, and returns that error. A failed listen returns
// at once. Transient accept failures are logged and retried with a growing wait.
base::ErrorPtr Serve(const web::HttpService& service, std::string_view address);

// The number of CPUs in this process's affinity mask (at least 1).
unsigned AffinityCpuCount();

// The CPUs the process may really use: its affinity mask, or fewer where its cgroup's CPU
// quota allows less time than that (rounded up to whole CPUs). Loops beyond the quota would
// only be throttled in turn, each holding its connections waiting.
unsigned UsableCpuCount();

}  // namespace chirp::server

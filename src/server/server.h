// The HTTP/1.1 server: listens on ":port" on all local addresses (one dual-stack socket),
// runs one event loop per CPU the process may use (its affinity mask, cut to its cgroup's CPU
// quota), and hands every request to the service.
// The loops run on io_uring where the kernel allows it, and on epoll where it does not.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "web/http_service.h"

namespace chirp::server {

// Called once, on the serving thread, when the listening socket is bound and every event
// loop's thread has started: from then on a connection is accepted. A service manager
// waiting for readiness is told here; the server itself knows nothing of one.
using ReadyCallback = std::function<void()>;

// Serves until accepting fails for good, and returns that error. A failed listen returns
// at once, without calling `ready`. Transient accept failures are logged and retried with
// a growing wait.
base::ErrorPtr Serve(const web::HttpService& service, std::string_view address, const ReadyCallback& ready = {});

// The number of CPUs in this process's affinity mask (at least 1).
unsigned AffinityCpuCount();

// The CPUs the process may really use: its affinity mask, or fewer where its cgroup's CPU
// quota allows less time than that (rounded down to whole CPUs, at least one). Loops beyond
// the quota, a loop for its fraction among them, would spend the period's time early and
// then all wait throttled, each holding its connections.
unsigned UsableCpuCount();

// The bound on the memory connections hold for request input (see InputBoundFor): half the
// lowest memory limit on the process's cgroup path, or half the physical memory without one.
std::size_t InputMemoryBound();

}  // namespace chirp::server

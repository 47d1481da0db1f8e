// The HTTP/1.1 server: listens on ":port" on all local addresses (one dual-stack socket),
// runs one event loop per CPU the process may use (its affinity mask, cut to its cgroup's CPU
// quota), and hands every request to the service.
// The loops run on io_uring where the kernel allows it, and on epoll where it does not.
#pragma once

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

}  // namespace chirp::server

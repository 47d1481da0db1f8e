/*
 * Builds a service, fills its route table and runs it until serving ends. RunProgram drives the
 * order: CreateDefaultService attaches the stages, RegisterRoute puts them in front of a route's
 * handlers, and StartServing comes last because it blocks. The service is the only state handed
 * from step to step; the listen address is read from the environment just before serving.
 */
#include "main/startup.h"

#include <cstdlib>

#include "console/debug_channel.h"
#include "console/diagnostics.h"
#include "console/stream.h"
#include "main/service_manager.h"
#include "server/server.h"
#include "web/access_log/access_log.h"
#include "web/path_clean.h"
#include "web/recovery/failure_guard.h"

namespace chirp {

namespace {

// Unset and empty variables both come back as an empty view. The view points into the process
// environment, so it must not be kept across a change to that variable.
std::string_view Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

}  // namespace

web::HttpService CreateService() {
  console::WriteDebugLine(
      "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
      " - using env:\texport CHIRP_MODE=release\n"
      " - using code:\tchirp::console::SelectRunMode(\"release\")\n\n");
  return web::HttpService();
}

web::HttpService CreateDefaultService() {
  console::WriteDebugLine(
      "[WARNING] Creating an Engine instance with the Logger and Recovery middleware already attached.\n\n");
  web::HttpService service = CreateService();
  web::AccessLogStage access_log;
  web::FailureGuardStage failure_guard(console::Stderr(), web::AnswerInternalError);
  // The order of these calls is the order in a route's list: access log, failure guard, then the
  // route's own handlers.
  service.Use({access_log, "chirp::web::AccessLogStage"});
  service.Use({failure_guard, "chirp::web::FailureGuardStage"});
  return service;
}

std::string JoinRoutePath(std::string_view base, std::string_view path) {
  if (path.empty()) return std::string(base);
  std::string joined(base);
  joined.push_back('/');
  joined.append(path);
  std::string cleaned = web::CleanPath(joined);
  // Cleaning may drop a final "/", which would turn "/files/" into another route, "/files".
  // path.back() is valid here because an empty path has returned above.
  if (path.back() == '/' && cleaned.back() != '/') cleaned.push_back('/');
  return cleaned;
}

void RegisterRoute(web::HttpService& service, std::string_view method, std::string_view path,
                   std::initializer_list<web::Stage> handlers) {
  std::string full_path = JoinRoutePath("/", path);
  web::HandlerList list;
  // The stages are taken as they stand now, so they must be attached before the route is
  // registered.
  list.Append(service.Stages());
  for (const web::Stage& handler : handlers) list.Append(handler);
  // Must come before the moves below, which empty full_path and list. With the default service,
  // /ping shows 3 handlers: two stages and its own. list.back() needs at least one entry.
  console::WriteDebugLine("%-6s %-25s --> %s (%d handlers)\n", method, full_path, list.back().name,
                          static_cast<int>(list.size()));
  service.Routes().Register(method, std::move(full_path), std::move(list));
}

std::string ResolveListenAddress() {
  std::string_view port = Environment("PORT");
  if (!port.empty()) {
    console::WriteDebugLine("Environment variable PORT=\"%s\"", port);
    // The port text is not checked here: PORT=9000 gives ":9000".
    return ":" + std::string(port);
  }
  console::WriteDebugLine("Environment variable PORT is undefined. Using port :8080 by default");
  return ":8080";
}

base::ErrorPtr StartServing(const web::HttpService& service) {
  if (service.Settings().TrustedProxyRanges.TrustsAllAddresses()) {
    console::WriteDebugLine(
        "[WARNING] You trusted all proxies, this is NOT safe. We recommend you to set a value.\n"
        "Please check README.md#trusted-proxies for details.");
  }
  std::string address = ResolveListenAddress();
  console::WriteDebugLine("Listening and serving HTTP on %s\n", address);
  // NotifyReady is passed on, not called here, since this call returns only once serving is over.
  base::ErrorPtr error = server::Serve(service, address, NotifyReady);
  console::WriteDebugError(error ? std::optional<std::string>(error->Message()) : std::nullopt);
  // Outside debug mode that line is silent, and an ended program would leave its supervisor's
  // log without a word on why (a crash loop with empty logs): the error goes out as one of
  // the server's own diagnostic lines instead.
  if (error && !console::InDebugMode()) console::WriteDiagnostic("http: " + error->Message());
  return error;
}

}  // namespace chirp

// The start-up sequence: from the environment and the stages to a service that serves.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/handler_list.h"
#include "web/http_service.h"

namespace chirp {

// A service with the default settings and no stages; prints the debug-mode warning.
web::HttpService CreateService();
// CreateService with the access log and the failure guard as its stages.
web::HttpService CreateDefaultService();
// Adds method + path with the service's stages followed by the handlers; prints the route line.
void RegisterRoute(web::HttpService& service, std::string_view method, std::string_view path,
                   std::initializer_list<web::Stage> handlers);
// ":" and PORT, or ":8080" when PORT is unset or empty.
std::string ResolveListenAddress();
// Listens and serves, telling a service manager once it serves (NotifyReady); returns only
// when serving failed, with the error.
base::ErrorPtr StartServing(const web::HttpService& service);

// The base path "/" joined with a route path, cleaned, keeping a final "/".
std::string JoinRoutePath(std::string_view base, std::string_view path);

}  // namespace chirp

// The answer for a path that differs from a route only by one trailing "/": a 301 (GET)
// or 307 redirect to the route, carrying the query over.
#pragma once

#include <string>
#include <string_view>

namespace chirp::web {

class RequestContext;

void AnswerTrailingSlashRedirect(RequestContext& context);

// The redirect target as sent in Location and the body: an absolute URL is kept as it is;
// a path is cleaned before its "?", keeping a final "/", and the rest appended unchanged.
std::string ResolveRedirectTarget(std::string_view target);

}  // namespace chirp::web

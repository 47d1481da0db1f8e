// Turns a parsed request head into the service's view of the request, and decides which
// requests must never reach the service.
#pragma once

#include <string_view>

#include <boost/beast/http/parser.hpp>

#include "server/arena.h"
#include "server/discard_body.h"
#include "web/request.h"

namespace chirp::server {

// Parsed heads live in the request's arena when the parser is given one.
using RequestParser = boost::beast::http::request_parser<DiscardBody, ArenaAllocator<char>>;

struct MappingOutcome {
  enum Kind { kDispatch, kOptionsAsterisk, kReject } kind = kDispatch;
  int status = 0;           // for kReject
  std::string_view reason;  // for kReject: a short text for the answer's body
};

// Fills `request` (views into the parser's storage) and checks what the parser leaves to
// us: the version, the form of the target, Host, percent-escapes and transfer codings.
MappingOutcome MapRequest(const RequestParser::value_type& head, bool keep_alive, std::string_view remote_address,
                          web::Request& request);

}  // namespace chirp::server

// A parsed request as the server layer hands it to the service. Text fields are views
// into storage the server keeps alive until the answer is complete.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/peer.h"

namespace chirp::web {

struct Field {
  std::string_view name;
  std::string_view value;
};

struct Request {
  std::string_view method;          // exactly as sent
  std::string_view target;          // the request target exactly as received
  std::string path;                 // the target's path, percent-decoded; a redirect rewrites it
  std::string_view raw_query;       // the text after the first "?", undecoded
  bool has_query = false;           // whether the target held a "?"
  std::string_view scheme;          // absolute-form targets only
  std::string_view authority;       // absolute-form targets only
  std::string_view host;            // the Host field, or the authority of an absolute-form target
  const Peer* peer = nullptr;       // the connection's other end; none when it is not known
  int version_major = 1;
  int version_minor = 1;
  std::vector<std::string_view> transfer_codings;
  bool wants_close = false;         // the client asked to close after this exchange
  std::vector<Field> fields;        // in the order received, Host included

  // The first value of a header field, or an empty view when there is none.
  std::string_view Header(std::string_view name) const;

  // Empties every field while keeping the storage of the vectors and the path.
  void Reset();
};

}  // namespace chirp::web

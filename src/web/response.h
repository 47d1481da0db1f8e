// What the service needs of the server's answer to one request: its header fields,
// sending the status line with those fields, and writing body bytes.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "web/header_fields.h"

namespace chirp::web {

struct WriteResult {
  std::size_t count = 0;  // bytes accepted
  base::ErrorPtr error;   // null on success
};

class Response {
 public:
  virtual HeaderFields& Fields() = 0;
  // Fixes the status and the header fields of the answer.
  virtual void SendHeader(int status) = 0;
  virtual WriteResult WriteBody(std::string_view bytes) = 0;

 protected:
  ~Response() = default;
};

}  // namespace chirp::web

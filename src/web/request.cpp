/*
 * Finds header fields by a linear scan and readies a Request for reuse.
 */
#include "web/request.h"

#include "base/text.h"

namespace chirp::web {

std::string_view Request::Header(std::string_view name) const {
  for (const Field& field : fields) {
    // Letter case is ignored; a field sent with an empty value looks the same as an absent one.
    if (base::EqualsIgnoreCase(field.name, name)) return field.value;
  }
  return {};
}

void Request::Reset() {
  method = target = raw_query = scheme = authority = host = {};
  peer = nullptr;
  path.clear();
  has_query = false;
  version_major = version_minor = 1;
  transfer_codings.clear();
  wants_close = false;
  fields.clear();
}

}  // namespace chirp::web

#include "web/request.h"

namespace chirp::web {

namespace {
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Request::Header(std::string_view name) const {
  for (const Field& field : fields) {
    if (EqualsIgnoreCase(field.name, name)) return field.value;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const Field& field : fields) {
    if (EqualsIgnoreCase(field.name, name)) return true;
  }
  return false;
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

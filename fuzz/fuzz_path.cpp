// Path cleaning, path escaping and decoding, and the target of the trailing-slash redirect.
//
// Checked for any bytes as a path (and with a "/" put in front):
//   - web::CleanPath is idempotent and never empty; a rooted path cleans to a rooted one
//     with no empty, "." or ".." segment (so no "//", "/./" or "/../"), ending in "/" only
//     when it is "/"; CleanPathInto gives the same text whatever its buffer held;
//   - web::AppendEscapedPath writes only the characters a path keeps and upper-case
//     %XX, and web::PercentDecodePath takes that back to the input;
//   - web::PercentDecodePath decodes exactly the %XX escapes and refuses a "%" without two
//     hex digits;
//   - web::ResolveRedirectTarget never yields a target starting with "//", keeps a query
//     as it is, and keeps a final "/" of the path; nor does it for the target the redirect
//     builds (the escaped path with the slash toggled, then the query).
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "web/path_clean.h"
#include "web/trailing_slash_redirect.h"

namespace {

using chirp::fuzz::Quote;

bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void CheckClean(std::string_view path) {
  const std::string cleaned = chirp::web::CleanPath(path);
  FUZZ_CHECK(!cleaned.empty(), Quote("empty result", path));
  FUZZ_CHECK(chirp::web::CleanPath(cleaned) == cleaned, Quote("not idempotent", path));
  std::string reused = "/left/over/../text";
  chirp::web::CleanPathInto(reused, path);
  FUZZ_CHECK(reused == cleaned, Quote("CleanPathInto differs", path));
  const bool rooted = !path.empty() && path.front() == '/';
  FUZZ_CHECK(rooted == (cleaned.front() == '/'), Quote("rootedness changed", path));
  if (cleaned != "/" && cleaned != ".") {
    FUZZ_CHECK(cleaned.back() != '/', Quote("final slash kept", path));
  }
  if (!rooted) return;
  FUZZ_CHECK(cleaned.find("//") == std::string::npos, Quote("\"//\" left", cleaned));
  std::string_view rest = std::string_view(cleaned).substr(1);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..", Quote("segment left", cleaned));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

void CheckEscapes(std::string_view path) {
  std::string escaped = "x";
  chirp::web::AppendEscapedPath(escaped, path);
  FUZZ_CHECK(escaped.front() == 'x', path);
  escaped.erase(0, 1);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%') {
      FUZZ_CHECK(i + 2 < escaped.size() && Hex(escaped[i + 1]) >= 0 && Hex(escaped[i + 2]) >= 0, escaped);
      FUZZ_CHECK(!(escaped[i + 1] >= 'a' && escaped[i + 1] <= 'f') && !(escaped[i + 2] >= 'a' && escaped[i + 2] <= 'f'),
                 Quote("lower-case hex", escaped));
      const auto byte = static_cast<unsigned char>(Hex(escaped[i + 1]) << 4 | Hex(escaped[i + 2]));
      FUZZ_CHECK(!KeptInPath(byte), Quote("needless escape", escaped));
      i += 2;
    } else {
      FUZZ_CHECK(KeptInPath(static_cast<unsigned char>(escaped[i])), Quote("unescaped byte", escaped));
    }
  }
  std::string decoded = "left over";
  FUZZ_CHECK(chirp::web::PercentDecodePath(decoded, escaped), Quote("own escapes refused", escaped));
  FUZZ_CHECK(decoded == path, Quote("escape and decode do not round-trip", path));
}

void CheckDecode(std::string_view raw) {
  std::string want;
  bool ok = true;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      want.push_back(raw[i]);
    } else if (i + 2 < raw.size() && Hex(raw[i + 1]) >= 0 && Hex(raw[i + 2]) >= 0) {
      want.push_back(static_cast<char>(Hex(raw[i + 1]) << 4 | Hex(raw[i + 2])));
      i += 2;
    } else {
      ok = false;
      break;
    }
  }
  std::string decoded = "left over";
  bool got = chirp::web::PercentDecodePath(decoded, raw);
  FUZZ_CHECK(got == ok, Quote("escape accepted or refused wrongly", raw));
  if (ok) FUZZ_CHECK(decoded == want, Quote("decoded differently", raw));
}

void CheckRedirect(std::string_view target) {
  std::string resolved = chirp::web::ResolveRedirectTarget(target);
  FUZZ_CHECK(!std::string_view(resolved).starts_with("//"), Quote("redirect target leaves the site", target));
  if (target.empty() || target.front() != '/') {
    FUZZ_CHECK(resolved == target, Quote("a target that is not a path changed", target));
    return;
  }
  std::size_t query = target.find('?');
  std::string_view path = target.substr(0, query);
  std::size_t resolved_query = resolved.find('?');
  if (query != std::string_view::npos) {
    FUZZ_CHECK(resolved_query != std::string::npos && std::string_view(resolved).substr(resolved_query) ==
                                                          target.substr(query),
               Quote("query not kept", target));
  } else {
    FUZZ_CHECK(resolved_query == std::string::npos, Quote("query made up", target));
  }
  std::string_view resolved_path = std::string_view(resolved).substr(0, resolved_query);
  FUZZ_CHECK(resolved_path.starts_with("/"), Quote("path not rooted", target));
  if (path.size() > 1 && path.back() == '/') {
    FUZZ_CHECK(resolved_path.ends_with("/"), Quote("final slash dropped", target));
  }
}

// The target the trailing-slash redirect builds from a decoded path and a raw query.
void CheckRedirectOfPath(std::string_view path, std::string_view query) {
  std::string p(path);
  if (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  } else {
    p.push_back('/');
  }
  std::string target;
  chirp::web::AppendEscapedPath(target, p);
  target.append("?").append(query);
  CheckRedirect(target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckClean(input);
  CheckClean("/" + std::string(input));
  CheckEscapes(input);
  CheckDecode(input);
  CheckRedirect(input);
  CheckRedirect("/" + std::string(input));
  const std::size_t question = input.find('?');
  std::string_view path = input.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : input.substr(question + 1);
  // Request paths always start with "/"; a decoded path may hold any byte.
  CheckRedirectOfPath("/" + std::string(path), query);
  std::string decoded;
  if (chirp::web::PercentDecodePath(decoded, path)) CheckRedirectOfPath("/" + decoded, query);
  return 0;
}

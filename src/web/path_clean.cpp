/*
 * Rewrites paths and text byte by byte into a string the caller supplies. The cleaning and
 * decoding functions empty that string first, so their input must not view it, while the escaping
 * functions append to what is there. Cleaning works on the text alone and treats "%2e" as an
 * ordinary segment, so escapes count as dots or slashes only if decoding has run before it.
 */
#include "web/path_clean.h"

#include "base/text.h"

namespace chirp::web {

namespace {

// "%", "?" and "#" are not kept, so text that is already encoded is encoded again: "%20" becomes
// "%2520".
bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

void AppendPercent(std::string& out, unsigned char c, const char* hex) {
  out.push_back('%');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 0xf]);
}

}  // namespace

void CleanPathInto(std::string& out, std::string_view path) {
  out.clear();
  const bool rooted = !path.empty() && path.front() == '/';
  if (rooted) out.push_back('/');
  const std::size_t root = out.size();
  // Below `floor` lie the root and the ".." segments kept so far, which ".." cannot remove.
  std::size_t floor = root;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment == ".") continue;
    if (segment == "..") {
      if (out.size() > floor) {
        // Cuts the last segment together with the slash before it: "a/b" has size 3, cut moves
        // from 2 to 1, and "a" remains. Stopping at floor protects the root slash.
        std::size_t cut = out.size() - 1;
        while (cut > floor && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Raising floor keeps a later ".." from removing this one, so "../.." stays whole.
        floor = out.size();
      }
      continue;
    }
    if (out.size() > root) out.push_back('/');
    out.append(segment);
  }
  // Only a relative path can end up empty, as in "a/..".
  if (out.empty()) out.push_back('.');
}

std::string CleanPath(std::string_view path) {
  std::string out;
  CleanPathInto(out, path);
  return out;
}

void AppendEscapedPath(std::string& out, std::string_view path) {
  for (char ch : path) {
    // Where char is signed, a byte such as 0xC3 would be negative and give a negative index into
    // the hex digits.
    auto c = static_cast<unsigned char>(ch);
    if (KeptInPath(c)) {
      out.push_back(ch);
    } else {
      AppendPercent(out, c, base::kUpperHexDigits);
    }
  }
}

void AppendLowerHexEscapedHigh(std::string& out, std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      AppendPercent(out, c, base::kLowerHexDigits);
    }
  }
}

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
}

bool PercentDecodePath(std::string& out, std::string_view raw) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // The count includes the "%" itself, so "%4" at the end leaves 2 and fails; out then still
    // holds the part decoded so far.
    if (raw.size() - i < 3) return false;
    int high = base::HexValue(raw[i + 1]);
    int low = base::HexValue(raw[i + 2]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high << 4 | low));
    i += 2;
  }
  return true;
}

}  // namespace chirp::web

/*
 * Rebuilds a request head as text from the parsed request, not from the bytes received. Fields are
 * gathered under canonical names, sorted and cleaned, and the finished text then goes through one
 * masking pass. That pass relies on the earlier steps: names must already be canonical and values
 * free of line breaks for its line-by-line match to work.
 */
#include "web/recovery/head_dump.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace chirp::web {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Upper case at the start and after each hyphen, lower case elsewhere.
std::string CanonicalName(std::string_view name) {
  std::string canonical(name);
  bool upper = true;
  for (char& c : canonical) {
    c = upper ? base::UpperAscii(c) : base::LowerAscii(c);
    // A hyphen makes the next character upper case, so "x-forwarded-FOR" becomes
    // "X-Forwarded-For".
    upper = c == '-';
  }
  return canonical;
}

// CR and LF become spaces, so a value cannot start a line of its own; then trimmed.
std::string CleanValue(std::string_view value) {
  std::string clean(value);
  std::replace_if(clean.begin(), clean.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return std::string(base::Trim(clean, " \t"));
}

// Compared as written: a target such as "HTTP://h/a" keeps its Host line.
bool IsAbsoluteForm(std::string_view target) {
  return target.starts_with("http://") || target.starts_with("https://");
}

// Replaces whole lines whose name is a credential by "<name>: *".
std::string MaskCredentials(std::string_view text) {
  std::string masked;
  masked.reserve(text.size());
  for (std::size_t begin = 0;;) {
    const std::size_t end = text.find(kLineEnd, begin);
    // On the last piece end is npos, and the huge count that results is clamped by substr to the
    // rest of the text.
    const std::string_view line = text.substr(begin, end - begin);
    const std::string_view name = line.substr(0, line.find(':'));
    // The comparison is case-sensitive and suffices because field names were canonicalised before;
    // a name added here must be spelled in that form, such as "X-Api-Key".
    if (name == "Authorization" || name == "Proxy-Authorization" || name == "Cookie") {
      masked += name;
      masked += ": *";
    } else {
      masked += line;
    }
    if (end == std::string_view::npos) return masked;
    masked += kLineEnd;
    begin = end + kLineEnd.size();
  }
}

}  // namespace

std::string RequestHeadDump(const Request& request) {
  std::string text;
  text += request.method;
  text += ' ';
  text += request.target;
  text += " HTTP/";
  text += std::to_string(request.version_major);
  text += '.';
  text += std::to_string(request.version_minor);
  text += kLineEnd;

  if (!request.host.empty() && !IsAbsoluteForm(request.target)) {
    text += "Host: ";
    text += request.host;
    text += kLineEnd;
  }
  if (!request.transfer_codings.empty()) {
    text += "Transfer-Encoding: ";
    for (std::size_t i = 0; i < request.transfer_codings.size(); ++i) {
      if (i > 0) text += ',';
      text += request.transfer_codings[i];
    }
    text += kLineEnd;
  }
  if (request.wants_close) {
    text += "Connection: close";
    text += kLineEnd;
  }

  struct Line {
    std::string name;
    // Refers to the value held by the request, which outlives this local list.
    std::string_view value;
  };
  std::vector<Line> lines;
  lines.reserve(request.fields.size());
  for (const Field& field : request.fields) {
    // Host and Transfer-Encoding are written above from the parsed request, so copies among the
    // fields would repeat them; Trailer is left out altogether.
    if (base::EqualsIgnoreCase(field.name, "Host") || base::EqualsIgnoreCase(field.name, "Transfer-Encoding") ||
        base::EqualsIgnoreCase(field.name, "Trailer")) {
      continue;
    }
    lines.push_back({CanonicalName(field.name), field.value});
  }
  // A stable sort is needed because only names are compared; a plain sort could reorder the values
  // of a repeated field.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.name < b.name; });
  for (const Line& line : lines) {
    text += line.name;
    text += ": ";
    text += CleanValue(line.value);
    text += kLineEnd;
  }
  text += kLineEnd;
  return MaskCredentials(text);
}

}  // namespace chirp::web

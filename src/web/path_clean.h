// URL paths: lexical cleaning, percent-encoding and decoding, and the escapes a Location
// field and an HTML page need.
#pragma once

#include <string>
#include <string_view>

namespace chirp::web {

// Replaces out with the cleaned path: runs of "/" become one, "." segments go, ".." takes
// the closest segment before it that is not ".." (without one it is dropped after the root
// and kept otherwise), a final "/" goes unless the result is "/", and nothing becomes ".".
void CleanPathInto(std::string& out, std::string_view path);
std::string CleanPath(std::string_view path);

// Appends a decoded path percent-encoded where a URL path needs it, with upper-case hex:
// letters, digits, "-._~", "!$&'()*+,;=", ":", "@" and "/" stay as they are.
void AppendEscapedPath(std::string& out, std::string_view path);

// Appends text with every byte of 0x80 or above as "%" and two lower-case hex digits.
void AppendLowerHexEscapedHigh(std::string& out, std::string_view text);

// Appends text with & < > " ' as &amp; &lt; &gt; &#34; &#39;.
void AppendHtmlEscaped(std::string& out, std::string_view text);

// Replaces out with raw, %XX escapes (either case) decoded; "+" stays "+". False when a
// "%" is not followed by two hex digits.
bool PercentDecodePath(std::string& out, std::string_view raw);

}  // namespace chirp::web

// Request paths written for logs and error pages as quoted literals, so that any byte
// sequence reads unambiguously.
#pragma once

#include <string>
#include <string_view>

namespace chirp::web {

// Appends text in double quotes, read as UTF-8: printable characters as themselves, quote
// and backslash escaped, everything else as \a-style, \x, \u or \U escapes. Each byte
// that does not start a valid UTF-8 sequence becomes \x on its own.
void AppendQuotedLiteral(std::string& out, std::string_view text);

}  // namespace chirp::web

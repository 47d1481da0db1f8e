// Turns recorded stack frames into readable text for failure reports: a "file:line (address)"
// line per frame and, when the source file can be read, the function's short name and the
// source line itself.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace chirp::web {

// One entry per frame, innermost first. `frames` are return addresses (as ThrownStack() gives
// them); file, line and function are looked up at address - 1, so a frame names the line of
// its call, while the address printed is the one recorded:
//   "<file>:<line> (0x<address>)\n" then, when <file> can be read, "\t<function>: <text>\n"
// with the short name of the function and the text of the line, trimmed ("???" past the end).
// <file> is the path recorded in the debug info; relative paths are read from the current
// directory. A frame in inlined code gives one entry per inlined call, innermost first, all
// with the frame's address, so the throw expression and its callers show even when the
// optimiser merged them into one function. A frame without file and line prints
// "???:0 (0x<address>)" and nothing more.
std::string FormatStackText(std::span<void* const> frames);

// The short name (ShortNameFromQualified) of the function whose machine code holds `address`,
// named by its symbol or else its debug info; "???" when none is known.
std::string ShortFunctionName(const void* address);

// The short form of a demangled function name: the qualified name without parameter list,
// trailing qualifiers (const, &, "[clone .cold]", ...) and leading return type; then everything
// up to the last "/" and then up to the first "." removed, and every "·" made a ".".
// C++ names hold neither "/" nor ".", so for them this is the full qualified name, e.g.
// "chirp::web::FailureGuardStage::Run"; the path and package steps shorten names of the form
// "lib/net/web.Stage.Run" to "Stage.Run".
std::string ShortNameFromQualified(std::string_view demangled);

}  // namespace chirp::web

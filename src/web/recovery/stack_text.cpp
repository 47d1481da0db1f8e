#include "web/recovery/stack_text.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "web/recovery/throw_trace.h"

namespace chirp::web {
namespace {

constexpr std::string_view kUnknown = "???";
constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

// ---- Names ----------------------------------------------------------------------------------

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

// Whether the keyword "operator" starts at `i` as a word of its own.
bool IsOperatorKeyword(std::string_view s, std::size_t i) {
  constexpr std::string_view kKeyword = "operator";
  if (s.substr(i, kKeyword.size()) != kKeyword) return false;
  if (i > 0 && IsIdentifierChar(s[i - 1])) return false;
  const std::size_t after = i + kKeyword.size();
  return after == s.size() || !IsIdentifierChar(s[after]);
}

// The index just past the symbol of an operator whose keyword starts at `i`: "()" and "[]" as
// a whole, otherwise the run of punctuation ("<", "<<=", "->*", ...). Names such as
// "operator new" or "operator bool" have no symbol and end right after the keyword.
std::size_t SkipOperatorSymbol(std::string_view s, std::size_t i) {
  i += std::string_view("operator").size();
  const std::string_view rest = s.substr(i);
  if (rest.starts_with("()") || rest.starts_with("[]")) return i + 2;
  while (i < s.size() && std::string_view("+-*/%^&|~!=<>,").find(s[i]) != std::string_view::npos) ++i;
  return i;
}

char OpenerOf(char closer) {
  switch (closer) {
    case ')': return '(';
    case ']': return '[';
    case '}': return '{';
    default: return '<';
  }
}

// Where the qualified name begins once a leading return type ("void ", "unsigned long ",
// "non-virtual thunk to ") is skipped: after the last space outside every bracket that comes
// before the name's top-level "operator", if any. Operator symbols do not count as brackets.
std::size_t NameStart(std::string_view s) {
  std::string open;  // the brackets open at the current position
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (IsOperatorKeyword(s, i)) {
      if (open.empty()) return start;
      i = SkipOperatorSymbol(s, i);
      continue;
    }
    const char c = s[i];
    if (c == '(' || c == '[' || c == '{' || c == '<') {
      open.push_back(c);
    } else if (c == ')' || c == ']' || c == '}' || c == '>') {
      // A closer without its opener (the ">" of "->" in an expression) is no bracket.
      const std::size_t at = open.rfind(OpenerOf(c));
      if (at != std::string::npos) open.resize(at);
    } else if (c == ' ' && open.empty()) {
      start = i + 1;
    }
    ++i;
  }
  return start;
}

// Whether `rest`, the text after a closing parenthesis, holds only what the demangler puts
// after a parameter list: cv and ref qualifiers, noexcept, clone suffixes.
bool IsTrailingQualifiers(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] == ' ' || rest[i] == '&') {
      ++i;
    } else if (rest.substr(i).starts_with("[clone ")) {
      const std::size_t end = rest.find(']', i);
      if (end == std::string_view::npos) return false;
      i = end + 1;
    } else {
      std::size_t j = i;
      while (j < rest.size() && IsIdentifierChar(rest[j])) ++j;
      const std::string_view word = rest.substr(i, j - i);
      if (word != "const" && word != "volatile" && word != "noexcept" && word != "restrict" &&
          word != "transaction_safe") {
        return false;
      }
      i = j;
    }
  }
  return true;
}

// The index of the "(" that opens the parameter list, or npos when the name has none (as the
// debug info names functions: "operator()" is then the operator alone).
std::size_t ParameterListStart(std::string_view s) {
  const std::size_t close = s.rfind(')');
  if (close == std::string_view::npos || !IsTrailingQualifiers(s.substr(close + 1))) {
    return std::string_view::npos;
  }
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (s[i] == ')') {
      ++depth;
    } else if (s[i] == '(' && --depth == 0) {
      constexpr std::string_view kKeyword = "operator";
      const bool call_operator = i + 1 == close && i >= kKeyword.size() &&
                                 IsOperatorKeyword(s, i - kKeyword.size());
      return call_operator ? std::string_view::npos : i;
    }
  }
  return std::string_view::npos;
}

std::string Demangle(const std::string& name) {
  if (!name.starts_with("_Z")) return name;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : name;
}

// ---- Debug info -----------------------------------------------------------------------------

// A place in the source: one function, and the line in it.
struct Place {
  std::string file;      // empty when unknown
  int line = 0;          // 0 when unknown
  std::string function;  // as the debug info names it (mangled or plain), empty when unknown
};

// What is known of a code address: where it lies in the source, one place per inlined call,
// innermost first, the last being the function that holds the machine code; and the symbol
// holding the address.
struct CodeInfo {
  std::vector<Place> places;
  std::string symbol;
};

void IgnoreError(void*, const char*, int) {}

int TakePlace(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  if (file != nullptr || line != 0 || function != nullptr) {
    static_cast<CodeInfo*>(data)->places.push_back(
        {file != nullptr ? file : "", line, function != nullptr ? function : ""});
  }
  return 0;
}

void TakeSymbol(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
  if (name != nullptr) static_cast<CodeInfo*>(data)->symbol = name;
}

// One libbacktrace state for the process: it reads and keeps the debug info, so it is made
// once, and every use is serialised by the lock.
class Symbolizer {
 public:
  static Symbolizer& Instance() {
    static Symbolizer* instance = new Symbolizer;  // never destroyed: libbacktrace has no teardown
    return *instance;
  }

  CodeInfo Locate(std::uintptr_t pc) {
    CodeInfo info;
    std::lock_guard lock(mutex_);
    if (state_ == nullptr) state_ = backtrace_create_state(nullptr, 0, IgnoreError, nullptr);
    if (state_ == nullptr) return info;
    backtrace_pcinfo(state_, pc, TakePlace, IgnoreError, &info);
    backtrace_syminfo(state_, pc, TakeSymbol, IgnoreError, &info);
    return info;
  }

 private:
  std::mutex mutex_;
  backtrace_state* state_ = nullptr;
};

std::string ShortNameOrUnknown(const std::string& name) {
  return name.empty() ? std::string(kUnknown) : ShortNameFromQualified(name);
}

// The name of the function holding the machine code. A C++ symbol demangles to the qualified
// name, where the debug info often has the plain one; other symbols may carry clone suffixes
// ("main.cold"), so there the debug info's name wins.
std::string HolderName(const CodeInfo& info) {
  if (info.symbol.starts_with("_Z")) {
    std::string name = Demangle(info.symbol);
    if (!name.starts_with("_Z")) return name;
  }
  if (!info.places.empty() && !info.places.back().function.empty()) {
    return Demangle(info.places.back().function);
  }
  return info.symbol;
}

// ---- Source lines ---------------------------------------------------------------------------

bool ReadWholeFile(const std::string& path, std::string& content) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  content.clear();
  char buffer[8192];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return !failed;
}

// The text of line `number` (from 1) split at "\n" and trimmed, or "???" when out of range.
std::string_view LineText(std::string_view content, int number) {
  if (number < 1) return kUnknown;
  std::size_t begin = 0;
  for (int n = 1; n < number; ++n) {
    const std::size_t newline = content.find('\n', begin);
    if (newline == std::string_view::npos) return kUnknown;
    begin = newline + 1;
  }
  return base::Trim(content.substr(begin, content.find('\n', begin) - begin), kWhiteSpace);
}

// Keeps the last file read, so consecutive frames in one file read it once. A failed read
// keeps the previous file and is tried again next time.
class SourceFiles {
 public:
  const std::string* Content(const std::string& path) {
    if (loaded_ && path == path_) return &content_;
    std::string content;
    if (!ReadWholeFile(path, content)) return nullptr;
    path_ = path;
    content_ = std::move(content);
    loaded_ = true;
    return &content_;
  }

 private:
  bool loaded_ = false;
  std::string path_;
  std::string content_;
};

}  // namespace

std::string ShortNameFromQualified(std::string_view demangled) {
  std::string_view name = demangled;
  if (const std::size_t params = ParameterListStart(name); params != std::string_view::npos) {
    name = name.substr(0, params);
  }
  name = name.substr(NameStart(name));
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  if (const std::size_t dot = name.find('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
  std::string result;
  result.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i).starts_with("\xC2\xB7")) {
      result.push_back('.');
      ++i;
    } else {
      result.push_back(name[i]);
    }
  }
  return result;
}

std::string ShortFunctionName(const void* address) {
  return ShortNameOrUnknown(HolderName(Symbolizer::Instance().Locate(reinterpret_cast<std::uintptr_t>(address))));
}

std::string FormatStackText(std::span<void* const> frames) {
  // A copy: the frames may be the thread's throw record, which any throw while formatting
  // would overwrite.
  const std::vector<void*> pcs(frames.begin(), frames.end());
  SourceFiles sources;
  std::string text;
  for (void* pc : pcs) {
    const auto address = reinterpret_cast<std::uintptr_t>(pc);
    // A return address follows the call, and may already lie in the next function.
    CodeInfo info = address != 0 ? Symbolizer::Instance().Locate(address - 1) : CodeInfo{};
    if (info.places.empty()) info.places.emplace_back();
    for (std::size_t i = 0; i < info.places.size(); ++i) {
      const Place& place = info.places[i];
      char tail[48];
      std::snprintf(tail, sizeof tail, ":%d (0x%" PRIxPTR ")\n", place.line, address);
      text += place.file.empty() ? kUnknown : std::string_view(place.file);
      text += tail;
      if (place.file.empty()) continue;
      const std::string* content = sources.Content(place.file);
      if (content == nullptr) continue;
      text += '\t';
      const bool holder = i + 1 == info.places.size();
      text += ShortNameOrUnknown(holder ? HolderName(info) : Demangle(place.function));
      text += ": ";
      text += LineText(*content, place.line);
      text += '\n';
    }
  }
  return text;
}

}  // namespace chirp::web

// The one way a fuzz target reports a broken property: the message and the input's
// context on standard error, then abort(), which libFuzzer turns into a saved crash input.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace chirp::fuzz {

// Where reports go: standard error, or the copy of it KeepReportStream made.
inline int report_fd = STDERR_FILENO;

// For targets whose code under test writes to standard error: keeps a copy of the stream
// as it is now for reports, so that descriptor 2 may be pointed elsewhere later (by the
// target, or by libFuzzer's -close_fd_mask=2, which keeps its own copy the same way).
inline void KeepReportStream() {
  int copy = dup(STDERR_FILENO);
  if (copy >= 0) report_fd = copy;
}

// "what: text", for the detail of a report.
inline std::string Quote(std::string_view what, std::string_view text) {
  std::string out(what);
  out.append(": ").append(text);
  return out;
}

[[noreturn]] inline void Fail(const char* file, int line, const char* condition, std::string_view detail) {
  std::string text = std::string(file) + ":" + std::to_string(line) + ": property broken: " + condition + "\n";
  if (!detail.empty()) {
    text += "  detail (" + std::to_string(detail.size()) + " bytes): ";
    for (unsigned char c : detail) {
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        text.push_back(static_cast<char>(c));
      } else {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02x", c);
        text += escape;
      }
    }
    text.push_back('\n');
  }
  (void)!write(report_fd, text.data(), text.size());
  std::abort();
}

}  // namespace chirp::fuzz

// FUZZ_CHECK(condition) or FUZZ_CHECK(condition, text shown with the report).
#define FUZZ_CHECK(condition, ...)                                                         \
  do {                                                                                     \
    if (!(condition)) ::chirp::fuzz::Fail(__FILE__, __LINE__, #condition, {__VA_ARGS__}); \
  } while (0)

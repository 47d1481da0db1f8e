// printf-style formatting for console messages: %s and %v print a text, %d an integer,
// %% a percent sign; a width ("%-6s", "%3d") pads to that many code points, never cuts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace chirp::base {

class FormatArg {
 public:
  FormatArg(std::string_view text) : text_(text) {}
  FormatArg(const char* text) : text_(text) {}
  FormatArg(const std::string& text) : text_(text) {}
  FormatArg(int value) : integer_(value), is_integer_(true) {}
  FormatArg(long value) : integer_(value), is_integer_(true) {}
  FormatArg(long long value) : integer_(value), is_integer_(true) {}
  FormatArg(unsigned value) : integer_(value), is_integer_(true) {}
  FormatArg(unsigned long value) : integer_(static_cast<std::int64_t>(value)), is_integer_(true) {}

  void AppendTo(std::string& out) const;

 private:
  std::string_view text_;
  std::int64_t integer_ = 0;
  bool is_integer_ = false;
};

void AppendFormatted(std::string& out, std::string_view format, std::initializer_list<FormatArg> args);

}  // namespace chirp::base

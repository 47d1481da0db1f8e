// The access-log stage: one line on standard output for every request that runs through
// a handler list, written after the rest of the list has run.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "console/stream.h"
#include "web/request.h"

namespace chirp::web {

class RequestContext;

// The values one access-log line is made of.
struct LogLineFields {
  const Request* request = nullptr;
  std::time_t timestamp = 0;       // wall clock, shown in local time
  int status = 0;
  std::int64_t latency = 0;        // nanoseconds, from the monotonic clock
  std::string_view client_address;
  std::string_view method;
  std::string_view path;           // decoded path, with "?" and the raw query when there is one
  std::string_view error_text;
  bool terminal = false;           // colours on
  std::int64_t body_size = -1;
};

// Appends the whole text for one request: the line, its line feed and the error lines.
void FormatAccessLine(std::string& out, const LogLineFields& fields);
std::string FormatAccessLine(const LogLineFields& fields);

// Colours are used when TERM is not exactly "dumb" and the descriptor is a terminal.
bool TerminalTest(const char* term, int fd);

class AccessLogStage {
 public:
  // Writes to standard output; TERM and the terminal are looked at now, once.
  AccessLogStage();
  AccessLogStage(console::Stream& out, bool terminal) : out_(&out), terminal_(terminal) {}

  void operator()(RequestContext& context) const;

 private:
  console::Stream* out_;
  bool terminal_;
};

}  // namespace chirp::web

/*
 * Times a request around the rest of its handler list and turns the result into one text. The
 * stage copies the path, lets the later stages run, then gathers status, client and errors into
 * LogLineFields and formats them. The fields are views into the request and the thread's buffers,
 * so formatting has to finish before those buffers are used again. A finished text reaches the
 * stream in a single Write.
 */
#include "web/access_log.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <ctime>

#include "console/local_time.h"
#include "console/tag.h"
#include "console/utf8.h"
#include "web/duration_text.h"
#include "web/path_literal.h"
#include "web/request_context.h"

namespace chirp::web {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Codes below 200 share the last colour with those from 500 up, so 101 looks like 500.
std::string_view StatusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

// Names are compared with case, and one that is not listed gets the plain reset sequence.
std::string_view MethodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return kReset;
}

// The monotonic clock ignores wall clock changes, so end minus start is a true duration. Seconds
// are widened before the multiplication to keep the product in 64 bits.
std::int64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

void FormatAccessLine(std::string& out, const LogLineFields& fields) {
  // These stay empty without a terminal, so the appends below add nothing and the columns keep
  // their layout.
  std::string_view status_colour, method_colour, reset;
  if (fields.terminal) {
    status_colour = StatusColour(fields.status);
    method_colour = MethodColour(fields.method);
    reset = kReset;
  }
  char scratch[8];

  out.push_back('[');
  out.append(console::kTagWord);
  out.append("] ");
  console::AppendDateTime(out, fields.timestamp, " - ");
  out.append(" |");
  out.append(status_colour);
  out.push_back(' ');
  // to_chars writes no terminator, so the length comes from the returned end pointer.
  auto status_end = std::to_chars(scratch, scratch + sizeof scratch, fields.status).ptr;
  console::AppendPadded(out, std::string_view(scratch, static_cast<std::size_t>(status_end - scratch)), 3, false);
  out.push_back(' ');
  out.append(reset);
  out.append("| ");
  std::string latency;  // fits the small-string buffer: no allocation
  AppendDuration(latency, CutToWholeSecondsAboveMinute(fields.latency));
  console::AppendPadded(out, latency, 13, false);
  out.append(" | ");
  console::AppendPadded(out, fields.client_address, 15, false);
  out.append(" |");
  out.append(method_colour);
  out.push_back(' ');
  console::AppendPadded(out, fields.method, 7, true);
  out.push_back(' ');
  out.append(reset);
  out.push_back(' ');
  AppendQuotedLiteral(out, fields.path);
  out.push_back('\n');
  // Error text follows the line feed, and an empty one adds nothing.
  out.append(fields.error_text);
}

std::string FormatAccessLine(const LogLineFields& fields) {
  std::string out;
  FormatAccessLine(out, fields);
  return out;
}

// An unset TERM does not rule colours out; the descriptor then decides alone.
bool TerminalTest(const char* term, int fd) {
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return isatty(fd) == 1;
}

AccessLogStage::AccessLogStage() : out_(&console::Stdout()), terminal_(TerminalTest(std::getenv("TERM"), STDOUT_FILENO)) {}

void AccessLogStage::operator()(RequestContext& context) const {
  // Per-thread buffers, reused for every request handled on this thread's event loop.
  thread_local std::string path;
  thread_local std::string client;
  thread_local std::string errors;
  thread_local std::string line;

  const std::int64_t start = MonotonicNanos();
  const Request& request = context.Req();
  // Copied before the later stages run, so the line keeps the path as it was on arrival. Path "/a"
  // with raw query "x=1" becomes "/a?x=1".
  path.assign(request.path);
  if (!request.raw_query.empty()) path.append("?").append(request.raw_query);

  context.RunNext();

  const std::int64_t end = MonotonicNanos();
  LogLineFields fields;
  fields.request = &request;
  fields.timestamp = std::time(nullptr);
  fields.latency = end - start;
  // The address is appended, so the previous request's text must go first. It stays empty when the
  // context has no address to show.
  client.clear();
  context.AppendClientAddress(client);
  fields.client_address = client;
  fields.method = request.method;
  // Read only after RunNext, since later stages may still set the status.
  fields.status = context.Recorder().RecordedStatus();
  errors.clear();
  context.Errors().AppendErrorLinesOfKind(errors, ErrorKind::kPrivate);
  fields.error_text = errors;
  fields.body_size = context.Recorder().WrittenSize();
  fields.path = path;
  fields.terminal = terminal_;

  line.clear();
  FormatAccessLine(line, fields);
  out_->Write(line);
}

}  // namespace chirp::web

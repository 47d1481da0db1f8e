/*
 * Logs a request after its later stages have run, building the fixed columns in one sized block
 * instead of many appends. The stage measures the time and fills LogLineFields with views into the
 * request and the thread's buffers. The formatter computes paddings, adds up the exact byte count,
 * grows the output once and lets Cursor fill the gap. Path and error text are appended afterwards,
 * so the Cursor must be finished by then.
 */
#include "web/access_log/access_log.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/decimal.h"
#include "base/duration_text.h"
#include "base/utf8.h"
#include "console/local_time.h"
#include "console/tag.h"
#include "web/access_log/path_literal.h"
#include "web/request_context.h"

namespace chirp::web {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Anything outside 200 to 499 takes the last colour, 1xx codes included.
std::string_view StatusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

// The match is exact, so "get" falls through to the reset sequence.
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

// Only differences between two readings mean anything, as the clock's starting point is
// unspecified.
std::int64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Spaces that pad text to a width counted in code points.
std::size_t PadFor(std::string_view text, std::size_t width) {
  const std::size_t count = base::CountCodePoints(text);
  // The test keeps the unsigned subtraction from wrapping: a text wider than its column gets no
  // padding and is not cut. "1.5ms" in a column of 13 gets 8 spaces.
  return width > count ? width - count : 0;
}

// Writes into room already made in a string.
class Cursor {
 public:
  // No end is kept and nothing is checked, so the caller must have made room for every byte
  // written through it.
  explicit Cursor(char* at) : at_(at) {}
  Cursor& operator<<(std::string_view text) {
    if (text.empty()) return *this;  // an empty view may hold no pointer at all
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
    return *this;
  }
  Cursor& Spaces(std::size_t n) {
    std::memset(at_, ' ', n);
    at_ += n;
    return *this;
  }

 private:
  char* at_;
};

}  // namespace

void FormatAccessLine(std::string& out, const LogLineFields& fields) {
  // Empty views when colours are off; they then count as zero in the size and write nothing.
  std::string_view status_colour, method_colour, reset;
  if (fields.terminal) {
    status_colour = StatusColour(fields.status);
    method_colour = MethodColour(fields.method);
    reset = kReset;
  }
  // Both fit the small-string buffer: no allocation.
  std::string status;
  base::AppendDecimal(status, fields.status);
  std::string latency;
  base::AppendDuration(latency, base::CutToWholeSecondsAboveMinute(fields.latency));
  const std::string_view date = console::DateTimeText(fields.timestamp, " - ");
  const std::size_t status_pad = PadFor(status, 3);
  const std::size_t latency_pad = PadFor(latency, 13);
  const std::size_t client_pad = PadFor(fields.client_address, 15);
  const std::size_t method_pad = PadFor(fields.method, 7);

  // Everything up to the path is sized first and written in place.
  const std::size_t head = 1 + console::kTagWord.size() + 2 + date.size() + 2 + status_colour.size() + 1 +
                           status_pad + status.size() + 1 + reset.size() + 2 + latency_pad + latency.size() + 3 +
                           client_pad + fields.client_address.size() + 2 + method_colour.size() + 1 +
                           fields.method.size() + method_pad + 1 + reset.size() + 1;
  // The sum must match the cursor writes below byte for byte, so a change to one needs the same
  // change to the other. The literal characters come to 17. With colours off and ASCII fields that
  // fit their columns, the widths 3, 13, 15 and 7 add 38, giving 55 plus the tag and the date.
  // Sizes are in bytes, while paddings come from code points.
  const std::size_t at = out.size();
  out.resize(at + head);
  // Taken after the resize, which may move the storage; out must not grow again while the cursor
  // is in use.
  Cursor cursor(out.data() + at);
  cursor << "[" << console::kTagWord << "] " << date << " |" << status_colour << " ";
  // Padding before the text aligns status, latency and client address to the right.
  cursor.Spaces(status_pad) << status << " " << reset << "| ";
  cursor.Spaces(latency_pad) << latency << " | ";
  cursor.Spaces(client_pad) << fields.client_address << " |" << method_colour << " " << fields.method;
  // The method's padding comes after it, which aligns it to the left.
  cursor.Spaces(method_pad) << " " << reset << " ";
  // Appended normally, because escaping makes the quoted length unknown beforehand.
  AppendQuotedLiteral(out, fields.path);
  out.push_back('\n');
  out.append(fields.error_text);
}

std::string FormatAccessLine(const LogLineFields& fields) {
  std::string out;
  FormatAccessLine(out, fields);
  return out;
}

bool TerminalTest(const char* term, int fd) {
  // Only a result of 1 counts as a terminal, so a bad descriptor turns colours off.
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
  // This copy is taken ahead of RunNext so that a stage changing the request path does not change
  // the logged one.
  path.assign(request.path);
  if (!request.raw_query.empty()) path.append("?").append(request.raw_query);

  // An exception leaving this call skips all that follows, and no line is written for the request.
  context.RunNext();

  const std::int64_t end = MonotonicNanos();
  LogLineFields fields;
  fields.request = &request;
  fields.timestamp = std::time(nullptr);
  fields.latency = end - start;
  // Clearing keeps the capacity, so later requests on the thread can reuse the storage.
  client.clear();
  context.AppendClientAddress(client);
  fields.client_address = client;
  fields.method = request.method;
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

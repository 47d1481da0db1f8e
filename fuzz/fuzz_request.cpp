// Request bytes through the real server layer and the whole service, in process: the
// service is built as the program builds it, and one connection of either back end serves one end of
// a local socket pair while this target plays the client on the other end, sending the
// input in pieces of sizes taken from the input.
//
// Input: the request bytes, then three control bytes (when the input has them):
//   [size-3], [size-2]  seed of the piece sizes
//   [size-1]            bit 0: shut the sending side after the last piece
//                       bits 1-2: which peer address the connection reports
//                       bits 3-4: pieces: whole, 1-4, 1-64 or 1-4096 bytes
//                       bit 5: the back end: epoll, or io_uring (where the kernel has it)
//
// Checked for every input:
//   - the output is a sequence of complete answers, each with a well-formed head that
//     starts with "HTTP/1.", one Date, and a Content-Length matching its body unless the
//     status is 1xx, 204 or 304 (answers to HEAD keep the length and drop the body);
//   - each answer is exactly one of: the service's (one access-log line each, same status,
//     in order; redirects and "OPTIONS *" write none), or a 4xx/5xx of the server layer,
//     which is the last answer and closes;
//   - the connection closes exactly when the last answer says "Connection: close", or
//     else it waits for more bytes: ending the input then brings no further answer, and
//     the server closes;
//   - the access log names the connection's peer (no proxy is trusted), no Location
//     starts with "//" or "/\", and the connection is gone once the client has gone.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "check.h"
#include "console/run_mode.h"
#include "main/ping_handler.h"
#include "main/startup.h"
#include "server/endpoint_peer.h"
#include "server/uring/uring_loop.h"
#include "support/loop_client.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using chirp::fuzz::Quote;

chirp::web::HttpService* service = nullptr;
int access_log = -1;  // a memory file behind standard output
// One io_uring loop for every input that asks for it (a ring and its buffers take longer to
// set up than an input to run); null where the kernel has no io_uring.
chirp::server::UringLoop* uring = nullptr;

struct Peer {
  const char* address;
  const char* logged;  // how the access log shows it
};
constexpr Peer kPeers[] = {
    {"127.0.0.1", "127.0.0.1"},
    {"::1", "::1"},
    {"::ffff:10.1.2.3", "10.1.2.3"},
    {"2001:db8::5", "2001:db8::5"},
};

// ---- reading the answers ---------------------------------------------------------------

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool IsHttpDate(std::string_view v) {
  static constexpr std::string_view kDays = "Sun,Mon,Tue,Wed,Thu,Fri,Sat,";
  static constexpr std::string_view kMonths = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ";
  static constexpr std::string_view kForm = "www, dd mmm dddd dd:dd:dd GMT";  // d: a digit
  if (v.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    if (kForm[i] == 'w' || kForm[i] == 'm') continue;
    if (kForm[i] == 'd' ? !IsDigit(v[i]) : v[i] != kForm[i]) return false;
  }
  std::size_t day = kDays.find(v.substr(0, 4));
  std::size_t month = kMonths.find(v.substr(8, 4));
  return day != std::string_view::npos && day % 4 == 0 && month != std::string_view::npos && month % 4 == 0;
}

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  std::optional<std::uint64_t> content_length;
  std::string_view body;
  std::string_view head;

  std::optional<std::string_view> Field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (IEquals(n, name)) return v;
    }
    return std::nullopt;
  }
  bool SaysClose() const { return Field("Connection") == std::optional<std::string_view>("close"); }
};

// Reads one answer head at `pos`, checking its form; the body is left to the caller.
Answer ReadHead(std::string_view out, std::size_t& pos) {
  Answer answer;
  std::size_t end = out.find("\r\n\r\n", pos);
  FUZZ_CHECK(end != std::string_view::npos, Quote("answer head not complete", out.substr(pos)));
  std::string_view head = out.substr(pos, end + 2 - pos);  // every line with its CR LF
  answer.head = out.substr(pos, end + 4 - pos);
  pos = end + 4;

  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  FUZZ_CHECK(line.starts_with("HTTP/1.0 ") || line.starts_with("HTTP/1.1 "), Quote("status line", line));
  FUZZ_CHECK(line.size() > 13 && IsDigit(line[9]) && IsDigit(line[10]) && IsDigit(line[11]) && line[12] == ' ',
             Quote("status line", line));
  answer.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  FUZZ_CHECK(answer.status >= 100 && answer.status <= 599, Quote("status line", line));
  for (unsigned char c : line.substr(13)) FUZZ_CHECK(c >= 0x20 && c < 0x7f, Quote("reason", line));

  int dates = 0;
  int lengths = 0;
  int connections = 0;
  std::size_t at = eol + 2;
  while (at < head.size()) {
    std::size_t next = head.find("\r\n", at);
    std::string_view field = head.substr(at, next - at);
    at = next + 2;
    std::size_t colon = field.find(':');
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0, Quote("field line", field));
    std::string_view name = field.substr(0, colon);
    for (unsigned char c : name) FUZZ_CHECK(IsTokenChar(c), Quote("field name", field));
    FUZZ_CHECK(field.substr(colon).starts_with(": "), Quote("field line", field));
    std::string_view value = field.substr(colon + 2);
    for (unsigned char c : value) {
      FUZZ_CHECK((c >= 0x20 && c != 0x7f) || c == '\t', Quote("control byte in a field value", field));
    }
    if (IEquals(name, "Date")) {
      ++dates;
      FUZZ_CHECK(IsHttpDate(value), Quote("Date", value));
    } else if (IEquals(name, "Content-Length")) {
      ++lengths;
      FUZZ_CHECK(!value.empty() && value.size() <= 12, Quote("Content-Length", value));
      std::uint64_t n = 0;
      for (char c : value) {
        FUZZ_CHECK(IsDigit(c), Quote("Content-Length", value));
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      answer.content_length = n;
    } else if (IEquals(name, "Connection")) {
      ++connections;
      FUZZ_CHECK(value == "close" || value == "keep-alive", Quote("Connection", value));
      FUZZ_CHECK(value == "close" || line.starts_with("HTTP/1.0 "), Quote("keep-alive announced in 1.1", head));
    } else {
      FUZZ_CHECK(!IEquals(name, "Transfer-Encoding"), Quote("Transfer-Encoding in an answer", head));
    }
    answer.fields.emplace_back(name, value);
  }
  FUZZ_CHECK(dates == 1, Quote("one Date field", head));
  FUZZ_CHECK(connections <= 1, Quote("one Connection field at most", head));
  const bool bodiless_status = (answer.status >= 100 && answer.status < 200) || answer.status == 204 ||
                               answer.status == 304;
  if (bodiless_status) {
    FUZZ_CHECK(lengths == 0, Quote("Content-Length with a status that has no body", head));
  } else {
    FUZZ_CHECK(lengths == 1, Quote("one Content-Length", head));
  }
  return answer;
}

std::string_view TakeBody(std::string_view out, std::size_t& pos, const Answer& answer) {
  std::uint64_t length = answer.content_length.value_or(0);
  FUZZ_CHECK(out.size() - pos >= length, Quote("body shorter than its Content-Length", answer.head));
  std::string_view body = out.substr(pos, length);
  pos += length;
  return body;
}

// ---- the access log --------------------------------------------------------------------

struct LogLine {
  int status = 0;
  std::string_view method;
  std::string_view client;
};

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::vector<LogLine> ReadAccessLog(std::string_view log) {
  std::vector<LogLine> lines;
  while (!log.empty()) {
    std::size_t eol = log.find('\n');
    FUZZ_CHECK(eol != std::string_view::npos, Quote("access line without its line feed", log));
    std::string_view line = log.substr(0, eol);
    log.remove_prefix(eol + 1);
    FUZZ_CHECK(line.starts_with("[CHIRP] "), Quote("not an access line", line));
    std::string_view parts[4];
    std::string_view rest = line;
    for (auto& part : parts) {
      std::size_t bar = rest.find(" | ");
      FUZZ_CHECK(bar != std::string_view::npos, Quote("access line", line));
      part = rest.substr(0, bar);
      rest.remove_prefix(bar + 3);
    }
    LogLine entry;
    std::string_view status = TrimSpaces(parts[1]);
    FUZZ_CHECK(status.size() == 3 && IsDigit(status[0]) && IsDigit(status[1]) && IsDigit(status[2]),
               Quote("access line status", line));
    entry.status = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
    entry.client = TrimSpaces(parts[3]);
    entry.method = rest.substr(0, rest.find(' '));
    FUZZ_CHECK(rest.find(" \"") != std::string_view::npos && rest.back() == '"', Quote("access line path", line));
    lines.push_back(entry);
  }
  return lines;
}

std::string TakeAccessLog() {
  std::string log;
  off_t size = lseek(STDOUT_FILENO, 0, SEEK_CUR);
  log.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < log.size()) {
    ssize_t n = pread(access_log, log.data() + got, log.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  log.resize(got);
  (void)!ftruncate(access_log, 0);
  lseek(STDOUT_FILENO, 0, SEEK_SET);
  return log;
}

// ---- one input -------------------------------------------------------------------------

struct PieceSizes {
  std::uint32_t state;
  int mode;
  std::size_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    switch (mode) {
      case 0: return SIZE_MAX;
      case 1: return 1 + state % 4;
      case 2: return 1 + state % 64;
      default: return 1 + state % 4096;
    }
  }
};

enum class Kind { kService, kServerRefusal, kOptionsAsterisk, kRedirect };

Kind Classify(const Answer& answer, std::string_view out, std::size_t body_pos) {
  auto type = answer.Field("Content-Type");
  if (type == std::optional<std::string_view>("text/plain; charset=utf-8")) {
    // The server layer's refusal: its body is "<status> <reason>[: detail]".
    std::string code = std::to_string(answer.status) + " ";
    if (out.substr(body_pos).starts_with(code)) return Kind::kServerRefusal;
  }
  if (answer.status == 200 && !type && answer.content_length == std::optional<std::uint64_t>(0)) {
    return Kind::kOptionsAsterisk;
  }
  if ((answer.status == 301 || answer.status == 307) && answer.Field("Location")) return Kind::kRedirect;
  return Kind::kService;
}

// `closed_early`: the server closed before the client ended its input (nullopt when the
// client ended it, after which the server closes in any case).
void CheckOutput(std::string_view out, const std::vector<LogLine>& log, const Peer& peer,
                 std::optional<bool> closed_early) {
  std::size_t pos = 0;
  std::size_t logged = 0;
  std::size_t count = 0;
  bool last_says_close = false;
  while (pos < out.size()) {
    FUZZ_CHECK(!last_says_close, Quote("an answer after one that said close", out.substr(pos)));
    Answer answer = ReadHead(out, pos);
    ++count;
    last_says_close = answer.SaysClose();
    switch (Classify(answer, out, pos)) {
      case Kind::kServerRefusal: {
        FUZZ_CHECK(answer.status >= 400, Quote("server refusal below 400", answer.head));
        FUZZ_CHECK(answer.SaysClose(), Quote("server refusal that keeps the connection", answer.head));
        answer.body = TakeBody(out, pos, answer);
        FUZZ_CHECK(pos == out.size(), Quote("answers after a server refusal", out.substr(pos)));
        break;
      }
      case Kind::kOptionsAsterisk:
        break;
      case Kind::kRedirect: {
        std::string_view location = *answer.Field("Location");
        FUZZ_CHECK(!location.starts_with("//") && !location.starts_with("/\\"),
                   Quote("redirect off the site", location));
        // Only GET has routes, so redirects answer GET requests and carry their link.
        answer.body = TakeBody(out, pos, answer);
        FUZZ_CHECK(answer.status == 301 && answer.body.starts_with("<a href=\""), Quote("redirect", answer.head));
        break;
      }
      case Kind::kService: {
        FUZZ_CHECK(logged < log.size(), Quote("a service answer without its access line", answer.head));
        const LogLine& line = log[logged++];
        FUZZ_CHECK(line.status == answer.status, Quote("access line status differs from the answer", answer.head));
        FUZZ_CHECK(line.client == peer.logged, Quote("access line names another client", line.client));
        if (line.method != "HEAD") answer.body = TakeBody(out, pos, answer);
        break;
      }
    }
  }
  FUZZ_CHECK(logged == log.size(), "access lines without an answer");
  if (closed_early) {
    FUZZ_CHECK(*closed_early == last_says_close, *closed_early ? "closed without saying so" : "said close, kept open");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  chirp::fuzz::KeepReportStream();
  std::signal(SIGPIPE, SIG_IGN);
  chirp::console::SelectRunMode("release");
  // Standard output (the greeting is not written here, so: the access log) goes to a
  // memory file that every input reads back and empties.
  access_log = memfd_create("access-log", MFD_CLOEXEC);
  if (access_log < 0 || dup2(access_log, STDOUT_FILENO) < 0) std::abort();
  service = new chirp::web::HttpService(chirp::CreateDefaultService());
  chirp::RegisterRoute(*service, "GET", "/ping", {CHIRP_STAGE(chirp::PingHandler)});
  int error = 0;
  uring = chirp::server::UringLoop::Create(*service, error).release();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::uint8_t flags = 0;
  std::uint32_t seed = 0;
  if (input.size() >= 3) {
    flags = static_cast<std::uint8_t>(input[input.size() - 1]);
    seed = static_cast<std::uint8_t>(input[input.size() - 3]) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(input[input.size() - 2])) << 8;
    input.remove_suffix(3);
  }
  const bool end_input = flags & 1;
  const Peer& peer = kPeers[(flags >> 1) & 3];
  PieceSizes pieces{seed * 2654435761u | 1u, (flags >> 3) & 3};

  TakeAccessLog();  // nothing of an earlier input is counted
  std::string output;
  std::string log;
  std::optional<bool> closed_early;
  {
    chirp::testing::LoopOnThisThread loop(*service, (flags & 32) ? uring : nullptr);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    chirp::testing::PairClient client(loop, fds[1]);
    // The socket calls the connection makes work the same on this pair as on TCP.
    tcp::endpoint endpoint(asio::ip::make_address(peer.address), 40000);
    loop.Open(fds[0], chirp::server::PeerOf(endpoint));
    client.Pump();

    std::string_view rest = input;
    while (!rest.empty()) {
      std::size_t n = std::min(rest.size(), pieces.Next());
      if (!client.Send(rest.substr(0, n))) {
        FUZZ_CHECK(!client.Stalled(), "the server stopped reading");
        break;
      }
      rest.remove_prefix(n);
      client.Pump();
    }
    if (end_input) client.ShutdownSending();
    client.Pump();
    if (!end_input) closed_early = client.SawEnd();

    // Whatever the server still waits for never comes: no answer may follow, and it closes.
    const std::size_t answered = client.Output().size();
    if (!end_input) {
      client.ShutdownSending();
      client.Pump();
    }
    FUZZ_CHECK(client.SawEnd(), "the connection stays open after the client's end of input");
    FUZZ_CHECK(client.Output().size() == answered,
               Quote("answered only after the end of input", client.Output().substr(answered)));
    output = client.Output();

    client.Disconnect();
    for (int i = 0; i < 100 && loop.OpenConnections() > 0; ++i) loop.RunAWhile();
    FUZZ_CHECK(loop.OpenConnections() == 0, "the connection outlives its client");
    log = TakeAccessLog();
  }
  CheckOutput(output, ReadAccessLog(log), peer, closed_early);
  return 0;
}

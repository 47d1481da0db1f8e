/*
 * Runs a program under test as a child process and speaks HTTP to it over loopback. The child's
 * output gathers in strings whenever a Process method drains the pipes, so waiting on a Process
 * also keeps the child from blocking on a full pipe. A Client collects what it receives in one
 * buffer, from which Read cuts one answer at a time and leaves the rest for the next call. The
 * server's state is observed from outside through /proc: its descriptors, its threads and the
 * kernel's queues for its sockets.
 */
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "support/io_uring_refusal.h"

namespace chirp::testing {

namespace {

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads until the descriptor has nothing more, has ended or fails, without telling these apart. It
// relies on SetNonBlocking: on a blocking descriptor the last read would hang. A negative
// descriptor is skipped, as after CloseStdout.
void ReadAvailable(int fd, std::string& into) {
  if (fd < 0) return;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    return;
  }
}

}  // namespace

Process::Process(const ProcessOptions& options) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2];
  if (pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  int pty_master = -1;
  int pty_slave = -1;
  if (options.stdout_on_pty) {
    if (openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  } else if (pipe(out_pipe) != 0) {
    throw std::runtime_error("pipe");
  }
  // The child does not inherit the test's environment: it gets PATH, the options' variables and
  // the sanitizer settings below, so a variable set in the developer's shell cannot change a
  // result.
  std::vector<std::string> env_text;
  const char* path = std::getenv("PATH");
  env_text.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
  // In a sanitizer build the program under test reports where the tests' own reports go.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && options.env.count(name) == 0) env_text.push_back(std::string(name) + "=" + value);
  }

  const bool without_io_uring = std::getenv(kWithoutIoUringVariable) != nullptr;

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    int out = options.stdout_on_pty ? pty_slave : out_pipe[1];
    dup2(out, STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    // Closes the child's copies of the pipe ends, now duplicated onto 1 and 2, and whatever else
    // the test had open. A read end left open here would keep the program from noticing that the
    // test closed its side, and strays would count against max_fds.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (options.max_fds > 0) {
      const int soft = options.soft_fds > 0 ? options.soft_fds : options.max_fds;
      rlimit limit{static_cast<rlim_t>(soft), static_cast<rlim_t>(options.max_fds)};
      // _exit skips the exit handlers and stdio buffers copied from the test process, which would
      // otherwise run or be written twice. The test sees status 127 from Wait.
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    }
    if (options.cpus > 0) {
      cpu_set_t cpus;
      if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) _exit(127);
      // Keeps the first `cpus` CPUs of those already allowed: with 2, 3 and 6 allowed and cpus =
      // 1, CPU 2 stays and 3 and 6 are cleared. Starting from the current mask avoids naming a CPU
      // this process may not use.
      for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cpus) && ++kept > options.cpus) CPU_CLR(cpu, &cpus);
      }
      if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(127);
    }
    // The directory changes before execve, so a relative program path is looked up from `cwd`.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    if (without_io_uring && !RefuseIoUring()) _exit(127);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(options.program.c_str())};
    for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execve(options.program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(err_pipe[1]);
  err_fd_ = err_pipe[0];
  if (options.stdout_on_pty) {
    close(pty_slave);
    out_fd_ = pty_master;
  } else {
    close(out_pipe[1]);
    out_fd_ = out_pipe[0];
  }
  // Only the test's ends become non-blocking; the child's ends are separate open files, so its
  // writes still block when a pipe is full.
  SetNonBlocking(out_fd_);
  SetNonBlocking(err_fd_);
}

Process::~Process() {
  // Killed first, then drained, so that the last output is in err_ when it is searched for
  // sanitizer reports.
  Kill();
  Drain();
  // In a sanitizer build a report of the program under test on its standard error fails
  // the test (the UndefinedBehaviorSanitizer of an AddressSanitizer build writes there
  // whatever its log_path says).
  for (const char* mark : {": runtime error: ", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "WARNING: ThreadSanitizer", "SUMMARY: UndefinedBehaviorSanitizer"}) {
    if (err_.find(mark) != std::string::npos) {
      ADD_FAILURE() << "sanitizer report on the standard error of the program under test:\n" << err_;
      break;
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Both streams are read even when a caller wants one: a program stuck writing to the other would
// never produce the awaited text.
void Process::Drain() {
  ReadAvailable(out_fd_, out_);
  ReadAvailable(err_fd_, err_);
}

// Keeps what was already written, then closes the read end. The -1 makes later drains skip
// standard output and the destructor not close it again.
void Process::CloseStdout() {
  ReadAvailable(out_fd_, out_);
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

std::string Process::Stdout() {
  Drain();
  return out_;
}

std::string Process::Stderr() {
  Drain();
  return err_;
}

// Searches everything printed since the start, so text that came before the call matches at once.
// The search precedes the deadline check, so even a zero timeout looks once.
bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Stdout().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Stderr().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so the status is kept and later calls return it without
  // asking the kernel again.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    Drain();
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // The child may have written between the drain above and its exit; this picks up that last
      // output.
      Drain();
      // Death by a signal is told as a shell does: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void Process::Kill() {
  // kill with 0 or -1 would signal a whole group or every process allowed, and a reaped child's
  // pid may already belong to another process.
  if (pid_ <= 0 || status_) return;
  kill(pid_, SIGKILL);
  Wait(5s);
}

// A failure is not thrown: the object is left without a socket, and StartChirp then waits for the
// port instead. The fresh folder gives each object a path of its own, so tests running side by
// side do not collide.
NotifySocket::NotifySocket() {
  char folder[] = "/tmp/chirp-notify-XXXXXX";
  if (mkdtemp(folder) == nullptr) return;
  folder_ = folder;
  path_ = folder_ + "/notify";
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zeroed address supplies the terminator.
  path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) close(fd_);
  if (!folder_.empty()) std::filesystem::remove_all(folder_);
}

// Each call takes one datagram, thus one message, and also keeps it in received_. Without a
// socket, poll ignores the negative descriptor and the call just times out.
std::optional<std::string> NotifySocket::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buffer[4096];
  ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0) return std::nullopt;
  return received_.emplace_back(buffer, static_cast<std::size_t>(n));
}

namespace {

// Binds loopback's `port` (0: one the kernel picks) for a moment: the port bound, 0 if none.
int BindBriefly(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  // With port 0 the number is known only after the bind, so it is read back with getsockname.
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

int EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low ? low : 0;
}

}  // namespace

// Prefers ports below the kernel's ephemeral range, where no outgoing connection is given one by
// default. With a range starting at 32768 it draws from 16384 to 32767; a start above 2048 keeps
// the draw at 1024 or higher, clear of privileged ports. The pid in the seed sets parallel test
// processes apart.
int FreePort() {
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  const int low = EphemeralLow();
  if (low > 2048) {
    std::uniform_int_distribution<int> below(low / 2, low - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (int port = BindBriefly(below(pick))) return port;
    }
  }
  return BindBriefly(0);  // no room below the range: any port the kernel gives
}

// Each probe is a real connection, closed at once, so the server under test may accept one before
// the test's first client.
bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    Client probe(port);
    if (probe.Connected()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Returns the first match. An absent field and an empty one both give "", which HasField tells
// apart.
std::string HttpAnswer::Field(const std::string& name) const {
  for (const auto& [n, v] : fields) {
    if (base::EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

bool HttpAnswer::HasField(const std::string& name) const {
  for (const auto& field : fields) {
    if (base::EqualsIgnoreCase(field.first, name)) return true;
  }
  return false;
}

// A failed connect leaves fd_ at -1; sending and receiving then do nothing instead of failing the
// test here.
Client::Client(int port, bool ipv6) {
  if (ipv6) {
    fd_ = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  } else {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ >= 0) {
    // Without this, a small send could wait for the acknowledgement of an earlier one, and pieces
    // of a request would not leave when the test sends them.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

// Blocks while the peer's window is closed, so a flood sent without reading needs
// SendUntilStalled. MSG_NOSIGNAL turns a write to a closed connection into an error rather than a
// signal that ends the test process.
void Client::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

// True means try again: bytes came, or a signal interrupted the receive. False means the deadline
// passed or the connection is over, which eof_ tells apart. With under a millisecond left it does
// not receive, so Read(0ms) can return only an answer already buffered.
bool Client::Fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[65536];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    // A failed receive ends the connection just as a close does; error_ is 0 only for an orderly
    // close.
    eof_ = true;
    error_ = n < 0 ? errno : 0;
    return false;
  }
  buffer_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Nothing is taken from the buffer until the answer is complete, so after a timeout a later call
// goes on with the part already received.
std::optional<HttpAnswer> Client::Read(std::chrono::milliseconds timeout, bool head_request) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  HttpAnswer answer;
  std::string head = buffer_.substr(0, end);
  std::size_t line_end = head.find("\r\n");
  answer.status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200" the code starts at offset 9 and ends at 12, the shortest length that holds
  // it.
  if (answer.status_line.size() >= 12) answer.status = std::atoi(answer.status_line.c_str() + 9);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    std::size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.fields.emplace_back(line.substr(0, colon), value);
    pos = next + 2;
  }
  std::size_t length = 0;
  // These answers have no body even when they carry a Content-Length; waiting for one would run
  // into the timeout.
  bool no_body = head_request || answer.status == 204 || answer.status == 304 || answer.status / 100 == 1;
  if (!no_body && answer.HasField("Content-Length")) length = std::stoul(answer.Field("Content-Length"));
  std::size_t total = end + 4 + length;
  while (buffer_.size() < total) {
    if (!Fill(deadline)) return std::nullopt;
  }
  answer.raw = buffer_.substr(0, total);
  answer.body = buffer_.substr(end + 4, length);
  buffer_.erase(0, total);
  return answer;
}

// Bytes that arrive before the close stay in the buffer, so a Read afterwards can still show an
// answer too many.
bool Client::ClosedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    if (!Fill(deadline) && !eof_) return false;
  }
  return true;
}

std::string Client::WhyNoAnswer() const {
  std::string why = fd_ < 0       ? "not connected"
                    : !eof_       ? "nothing more within the timeout"
                    : error_ == 0 ? "the connection ended"
                                  : std::string("the receive failed: ") + std::strerror(error_);
  if (!buffer_.empty()) why += ", " + std::to_string(buffer_.size()) + " bytes of an unfinished answer held";
  return why;
}

void Client::ShutdownWrite() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void Client::Reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close send a reset and drop unsent data, instead of an
  // orderly end.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd_);
  fd_ = -1;
}

std::optional<HttpAnswer> Exchange(int port, const std::string& request, bool head_request) {
  Client client(port);
  if (!client.Connected()) return std::nullopt;
  client.Send(request);
  return client.Read(5s, head_request);
}

DescriptorCount CountDescriptors(pid_t pid) {
  DescriptorCount count;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return count;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    ++count.total;
    char target[64];
    // readlink adds no terminator, so the returned length bounds the text. A cut-off target does
    // no harm, as only its "socket:" prefix is compared.
    ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("socket:")) ++count.sockets;
  }
  closedir(listing);
  return count;
}

// True only if no thread is found running or inside write or writev. A thread asleep in a write is
// blocked on output, such as a full log pipe, rather than waiting for events.
bool SleepsOnEvents(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(folder.c_str());
  if (tasks == nullptr) return false;
  bool sleeping = true;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = folder + "/" + entry->d_name;
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    // The thread's name stands in parentheses and may itself contain spaces or ')', so the last
    // ')' is taken; the state letter follows one space after it.
    const std::size_t name_end = line.rfind(')');
    // A task that ended meanwhile has no stat to read.
    if (name_end == std::string::npos || name_end + 2 >= line.size()) continue;
    const char state = line[name_end + 2];
    std::ifstream syscall_file(task + "/syscall");
    std::string call;
    syscall_file >> call;
    if ((state != 'S' && state != 'I') || call == "running" || call == std::to_string(SYS_write) ||
        call == std::to_string(SYS_writev)) {
      sleeping = false;
      break;
    }
  }
  closedir(tasks);
  return sleeping;
}

bool WaitForSocketCount(pid_t pid, int sockets, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (CountDescriptors(pid).sockets != sockets) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Returns the new offset, to be passed as `from` next time. It stops once the socket has had no
// room for `stall`; 0ms sends only what fits now. MSG_DONTWAIT matters because a writable socket
// may have room for only part of the rest, and a blocking send would wait for all of it.
std::size_t SendUntilStalled(Client& client, const std::string& bytes, std::size_t from,
                             std::chrono::milliseconds stall) {
  for (int round = 0; round < 1000000 && client.Fd() >= 0 && from < bytes.size(); ++round) {
    pollfd p{client.Fd(), POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(stall.count())) <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0) break;
    ssize_t n = ::send(client.Fd(), bytes.data() + from, bytes.size() - from, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    from += static_cast<std::size_t>(n);
  }
  return from;
}

namespace {

int LocalPort(const Client& client) {
  sockaddr_in6 address{};
  socklen_t size = sizeof address;
  getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin6_port);  // at the same offset in sockaddr_in
}

}  // namespace

std::optional<ServerQueues> ServerSideQueues(int server_port, const Client& client) {
  const int client_port = LocalPort(client);
  // The tables hold every socket of the machine's tests, tens of thousands in TIME_WAIT after
  // a busy round: only lines that name the client's port are parsed.
  char client_hex[8];
  // Port 8080 becomes ":1F90 ". The client's own socket line matches too, with the addresses the
  // other way round, so both ports are compared below.
  std::snprintf(client_hex, sizeof client_hex, ":%04X ", static_cast<unsigned>(client_port));
  // A server listening on an IPv6 socket has its IPv4 clients in tcp6 as well, so both tables are
  // searched.
  for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      if (line.find(client_hex) == std::string::npos) continue;
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      auto port = [](const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1), nullptr, 16); };
      if (port(local) == server_port && port(remote) == client_port) {
        // The field holds the send and receive queues in hexadecimal: "00000010:00000005" is 16
        // bytes unsent and 5 unread.
        const std::size_t colon = queues.find(':');
        return ServerQueues{std::stol(queues.substr(0, colon), nullptr, 16),
                            std::stol(queues.substr(colon + 1), nullptr, 16)};
      }
    }
  }
  return std::nullopt;
}

// -1 means no such connection is in the tables, which keeps WaitUntilServerRead from taking it for
// one whose input was all read.
long UnreadByServer(int server_port, const Client& client) {
  const auto queues = ServerSideQueues(server_port, client);
  return queues ? queues->unread : -1;
}

bool WaitUntilServerRead(int server_port, const Client& client, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Bytes still in the client's socket, unsent while the server's window was closed: their
  // unread count on the server's side may be zero just before they go.
  const auto unsent = [&] {
    int bytes = 0;
    return ioctl(client.Fd(), SIOCOUTQ, &bytes) == 0 ? bytes : 0;
  };
  // The order matters: bytes move from the client's queue to the server's, so with the client's
  // found empty first, none can slip past between the two looks.
  while (unsent() > 0 || UnreadByServer(server_port, client) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace chirp::testing

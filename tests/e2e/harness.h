// Test harness for end-to-end tests: the program as a child process with an environment
// of its own, and a raw HTTP client over loopback sockets. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace chirp::testing {

using namespace std::chrono_literals;

struct ProcessOptions {
  std::string program;
  std::map<std::string, std::string> env;  // the whole environment besides PATH
  bool stdout_on_pty = false;              // standard output on a pseudo-terminal
  std::string cwd;
  int max_fds = 0;   // RLIMIT_NOFILE of the child when above 0, soft and hard
  int soft_fds = 0;  // with max_fds: a lower soft limit, max_fds staying the hard one
  int cpus = 0;      // above 0: the child's affinity mask cut to the first this many of the test's CPUs
  std::vector<std::string> args;  // the arguments after the program's name
};

class Process {
 public:
  explicit Process(const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Everything written so far.
  std::string Stdout();
  std::string Stderr();
  // Waits until the output holds the text; false on timeout.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout = 5s);
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = 5s);
  // The exit status, or nothing when the process is still running after the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 5s);
  void Kill();
  pid_t Pid() const { return pid_; }
  // Closes the test's end of the standard-output pipe, as a reader that dies would: the
  // program's writes there fail from then on. What it wrote before stays in Stdout().
  void CloseStdout();

 private:
  void Drain();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// A datagram socket of the test's, named in a child's NOTIFY_SOCKET as a service manager
// names its own: chirp sends "READY=1" there once its own listening socket is bound and every
// event loop runs, which a connect to the port cannot tell apart from another process
// listening on it.
class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Bound() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }
  // The next datagram, or nothing when none comes within the timeout.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);
  // Every datagram received so far, in order.
  const std::vector<std::string>& Received() const { return received_; }

 private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> received_;
};

// A TCP port on loopback that nothing holds right now, chosen below the kernel's ephemeral range:
// a port from bind(0) comes from that range, and before the server binds it any client of a test
// running beside this one may be given it as its local port, or another bind(0) may get it again.
int FreePort();
// Connects until the port accepts, for up to the timeout.
bool WaitForPort(int port, std::chrono::milliseconds timeout = 5s);

struct HttpAnswer {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // in order
  std::string body;
  std::string raw;  // the whole answer as received
  std::string Field(const std::string& name) const;  // first value, case-insensitive
  bool HasField(const std::string& name) const;
};

class Client {
 public:
  explicit Client(int port, bool ipv6 = false);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  // Reads one answer; nothing on timeout or when the connection closed first.
  // `head_request` answers have no body whatever their Content-Length says.
  std::optional<HttpAnswer> Read(std::chrono::milliseconds timeout = 5s, bool head_request = false);
  // True when the server closed the connection (EOF or reset) within the timeout.
  bool ClosedByPeer(std::chrono::milliseconds timeout = 2s);
  // Why the last Read came back empty, for a failure message: the connection's end, a reset
  // or another error, or the timeout, and how many bytes of an unfinished answer it left.
  std::string WhyNoAnswer() const;
  void ShutdownWrite();
  void Reset();  // closes with a reset
  int Fd() const { return fd_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  int error_ = 0;  // the errno of the receive that ended the connection; 0 for its end
};

// One request on a fresh connection.
std::optional<HttpAnswer> Exchange(int port, const std::string& request, bool head_request = false);

// The open descriptors of a process, and how many of them are sockets.
struct DescriptorCount {
  int total = 0;
  int sockets = 0;
};
DescriptorCount CountDescriptors(pid_t pid);
// Every thread of the process sleeps, and none of them in a write (to an output pipe that is
// full): the process waits for events, with nothing of its own to do.
bool SleepsOnEvents(pid_t pid);
// Waits until the process holds exactly this many sockets; false on timeout.
bool WaitForSocketCount(pid_t pid, int sockets, std::chrono::milliseconds timeout = 5s);

// Sends bytes[from...] without blocking for longer than `stall` at a time: stops when the
// peer takes nothing for that long, the connection fails or all is sent. Returns the new offset.
std::size_t SendUntilStalled(Client& client, const std::string& bytes, std::size_t from,
                             std::chrono::milliseconds stall = 500ms);

// The queues of the server's side of this client's connection to `server_port`, from the
// kernel's tables of TCP sockets: the bytes it has written that the client has not taken
// yet, and those it has received but not read.
struct ServerQueues {
  long unsent = 0;
  long unread = 0;
};
std::optional<ServerQueues> ServerSideQueues(int server_port, const Client& client);
// The unread queue; -1 when the connection is not there.
long UnreadByServer(int server_port, const Client& client);
// Waits until the server has read everything this client sent: the client's socket holds
// nothing the server has not taken, and the server's holds nothing unread; false on timeout.
bool WaitUntilServerRead(int server_port, const Client& client, std::chrono::milliseconds timeout = 5s);

}  // namespace chirp::testing

// What the floor servers answer and log, fixed texts of the sizes chirp's would have, the
// loopback listener they share, and the running of a loop for each CPU.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

namespace floor_server {

constexpr std::string_view kPong =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
    "Date: Wed, 16 Dec 2026 00:00:00 GMT\r\nContent-Length: 18\r\n\r\n{\"message\":\"pong\"}";
// The answer to a request that ends its connection, as chirp gives it.
constexpr std::string_view kPongClose =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
    "Date: Wed, 16 Dec 2026 00:00:00 GMT\r\nContent-Length: 18\r\nConnection: close\r\n\r\n{\"message\":\"pong\"}";
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
    "Date: Wed, 16 Dec 2026 00:00:00 GMT\r\nContent-Length: 18\r\n\r\n404 page not found";
constexpr std::string_view kPongLine =
    "[FLOOR] 2026/12/16 - 00:00:00 | 200 |      12.3\xc2\xb5s |       127.0.0.1 | GET      \"/ping\"\n";
constexpr std::string_view kNotFoundLine =
    "[FLOOR] 2026/12/16 - 00:00:00 | 404 |      12.3\xc2\xb5s |       127.0.0.1 | GET      \"/nothere\"\n";

inline bool IsPing(std::string_view request) { return request.starts_with("GET /ping "); }
// A request that asks for its connection to end after the answer (the load's header exactly).
inline bool EndsConnection(std::string_view request) {
  return request.find("\r\nConnection: close\r\n") != std::string_view::npos;
}

// What a floor answers to a request, and the access line it writes for it.
struct Answer {
  std::string_view bytes;
  std::string_view line;
  bool last;  // the connection ends after it
};
inline Answer AnswerTo(std::string_view request) {
  if (!IsPing(request)) return {kNotFound, kNotFoundLine, false};
  if (EndsConnection(request)) return {kPongClose, kPongLine, true};
  return {kPong, kPongLine, false};
}

// Runs `run_loop` on a thread for each CPU this process may use, as chirp runs its loops,
// with --batch-log or not; whichever loop fails first ends the process with its status.
inline int RunLoops(int (*run_loop)(bool batch_log), int argc, char** argv) {
  const bool batch_log = argc > 1 && std::string_view(argv[1]) == "--batch-log";
  cpu_set_t cpus;
  const int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  std::vector<std::thread> others;
  for (int n = 1; n < count; ++n) others.emplace_back([=] { std::exit(run_loop(batch_log)); });
  return run_loop(batch_log);
}

inline int Fail(const char* what) {
  std::perror(what);
  return 1;
}

// A listening socket for 127.0.0.1:$PORT with TCP_NODELAY for what it accepts; -1 on failure.
// Each loop has one of its own (SO_REUSEPORT), among which the kernel spreads the connections:
// the least a loop can spend on taking one.
// It is an IPv6 socket that takes IPv4 too, bound to the IPv4 loopback address in its mapped
// form: chirp listens on such a socket (every address, both families), and the kernel's IPv6
// socket layer adds to each of its sends and receives, which the floor should pay as it does.
inline int ListenOnPort(int type_flags) {
  const char* port = std::getenv("PORT");
  if (port == nullptr) return -1;
  int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | type_flags, 0);
  if (listener < 0) return -1;
  int on = 1;
  int off = 0;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Accepted sockets inherit it, as chirp's do.
  setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  if (inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr) != 1) return -1;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  if (listen(listener, 4096) != 0) return -1;
  return listener;
}

}  // namespace floor_server

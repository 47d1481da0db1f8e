// The cheapest server that still makes the system calls of a keep-alive answer: one
// edge-triggered epoll set, and per request one recv, one send of a canned answer and one
// write of a canned access line to standard output. It parses nothing beyond telling
// "GET /ping " from anything else, so its CPU per request is the floor that the kernel and
// the load leave for any server on this machine. Listens on 127.0.0.1:$PORT; bench/compare
// runs it beside chirp and nginx with --floor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::string_view kPong =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
    "Date: Wed, 16 Dec 2026 00:00:00 GMT\r\nContent-Length: 18\r\n\r\n{\"message\":\"pong\"}";
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
    "Date: Wed, 16 Dec 2026 00:00:00 GMT\r\nContent-Length: 18\r\n\r\n404 page not found";
constexpr std::string_view kPongLine =
    "[FLOOR] 2026/12/16 - 00:00:00 | 200 |      12.3\xc2\xb5s |       127.0.0.1 | GET      \"/ping\"\n";
constexpr std::string_view kNotFoundLine =
    "[FLOOR] 2026/12/16 - 00:00:00 | 404 |      12.3\xc2\xb5s |       127.0.0.1 | GET      \"/nothere\"\n";

int Fail(const char* what) {
  std::perror(what);
  return 1;
}

// Answers every request that has arrived on a socket; false once the socket is done.
bool Answer(int fd) {
  std::array<char, 4096> input;
  for (;;) {
    ssize_t n = recv(fd, input.data(), input.size(), 0);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    const bool ping = std::string_view(input.data(), static_cast<std::size_t>(n)).starts_with("GET /ping ");
    const std::string_view answer = ping ? kPong : kNotFound;
    const std::string_view line = ping ? kPongLine : kNotFoundLine;
    if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return false;
    if (write(STDOUT_FILENO, line.data(), line.size()) < 0) return false;
    // A short read took everything there was; the next edge says when more comes.
    if (static_cast<std::size_t>(n) < input.size()) return true;
  }
}

}  // namespace

int main() {
  const char* port = std::getenv("PORT");
  if (port == nullptr) return Fail("PORT is not set");
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) return Fail("socket");
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Fail("bind");
  if (listen(listener, 4096) != 0) return Fail("listen");

  int set = epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return Fail("epoll_create1");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  if (epoll_ctl(set, EPOLL_CTL_ADD, listener, &event) != 0) return Fail("epoll_ctl");

  std::array<epoll_event, 512> ready;
  for (;;) {
    int count = epoll_wait(set, ready.data(), static_cast<int>(ready.size()), -1);
    if (count < 0 && errno != EINTR) return Fail("epoll_wait");
    for (int i = 0; i < count; ++i) {
      const int fd = ready[i].data.fd;
      if (fd != listener) {
        if (!Answer(fd)) close(fd);
        continue;
      }
      for (int client; (client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        epoll_event watch{};
        watch.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        watch.data.fd = client;
        if (epoll_ctl(set, EPOLL_CTL_ADD, client, &watch) != 0) close(client);
      }
    }
  }
}

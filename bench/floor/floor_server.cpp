// The cheapest server that still makes the system calls of a keep-alive answer: one
// edge-triggered epoll set, and per request one recv, one send of a canned answer and one
// write of a canned access line to standard output. It parses nothing beyond telling
// "GET /ping " from anything else, so its CPU per request is the floor that the kernel and
// the load leave for any server on this machine. Listens on 127.0.0.1:$PORT; bench/compare
// runs it beside chirp and nginx with --floor.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "canned.h"

namespace {

using namespace floor_server;

// Answers every request that has arrived on a socket; false once the socket is done.
bool Answer(int fd) {
  std::array<char, 4096> input;
  for (;;) {
    ssize_t n = recv(fd, input.data(), input.size(), 0);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    const bool ping = IsPing(std::string_view(input.data(), static_cast<std::size_t>(n)));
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
  int listener = ListenOnPort(SOCK_NONBLOCK);
  if (listener < 0) return Fail("listening on 127.0.0.1:$PORT");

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
        epoll_event watch{};
        watch.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        watch.data.fd = client;
        if (epoll_ctl(set, EPOLL_CTL_ADD, client, &watch) != 0) close(client);
      }
    }
  }
}

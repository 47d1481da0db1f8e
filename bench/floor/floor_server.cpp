// The cheapest server that still makes the system calls of a keep-alive answer: one
// edge-triggered epoll set, and per request one recv, one send of a canned answer and one
// write of a canned access line to standard output; or with --batch-log one write of all
// the loop turn's lines, after the turn's sends and before the next epoll_wait, as the
// io_uring floor does. A connection whose request asks for its end costs an accept4, an
// epoll_ctl, a recv, a send and a close, and its share of the waits and log writes. It
// parses nothing beyond telling "GET /ping " from anything else and seeing that header, so
// its CPU per request is the floor that the kernel and the load leave for any server on this
// machine. Runs a loop for each CPU it may use, each with a listener of its own on
// 127.0.0.1:$PORT; bench/compare runs it beside chirp and nginx with --floor.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "canned.h"

namespace {

using namespace floor_server;

// Writes a log text whole; standard output gone, the answers go on.
void WriteLog(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Answers every request that has arrived on a socket; false once the socket is done. With
// `held` the access lines are appended to it rather than written.
bool Serve(int fd, std::string* held) {
  std::array<char, 4096> input;
  for (;;) {
    ssize_t n = recv(fd, input.data(), input.size(), 0);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    const Answer answer = AnswerTo(std::string_view(input.data(), static_cast<std::size_t>(n)));
    // The line first, as chirp writes it: unbatched it goes before its answer.
    if (held != nullptr) {
      held->append(answer.line);
    } else {
      WriteLog(answer.line);
    }
    if (send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL) < 0 || answer.last) return false;
    // A short read took everything there was; the next edge says when more comes.
    if (static_cast<std::size_t>(n) < input.size()) return true;
  }
}

int RunLoop(bool batch_log) {
  int listener = ListenOnPort(SOCK_NONBLOCK);
  if (listener < 0) return Fail("listening on 127.0.0.1:$PORT");
  int set = epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return Fail("epoll_create1");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  if (epoll_ctl(set, EPOLL_CTL_ADD, listener, &event) != 0) return Fail("epoll_ctl");

  std::array<epoll_event, 512> ready;
  std::string lines;  // this turn's, with --batch-log
  lines.reserve(ready.size() * kPongLine.size());
  for (;;) {
    int count = epoll_wait(set, ready.data(), static_cast<int>(ready.size()), -1);
    if (count < 0 && errno != EINTR) return Fail("epoll_wait");
    for (int i = 0; i < count; ++i) {
      const int fd = ready[i].data.fd;
      if (fd != listener) {
        if (!Serve(fd, batch_log ? &lines : nullptr)) close(fd);
        continue;
      }
      for (int client; (client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
        epoll_event watch{};
        watch.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        watch.data.fd = client;
        if (epoll_ctl(set, EPOLL_CTL_ADD, client, &watch) != 0) close(client);
      }
    }
    if (!lines.empty()) {
      WriteLog(lines);
      lines.clear();
    }
  }
}

}  // namespace

int main(int argc, char** argv) { return RunLoops(RunLoop, argc, argv); }

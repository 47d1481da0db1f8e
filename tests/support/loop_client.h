// A server loop of either back end run on the calling thread, and a client on the other end
// of a local socket pair: for driving one real connection in process, step by step.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/epoll/epoll_loop.h"
#include "server/uring/uring_loop.h"
#include "web/http_service.h"
#include "web/peer.h"

namespace chirp::testing {

class LoopOnThisThread {
 public:
  // On `uring` when given one, else on a fresh epoll loop of `service`.
  LoopOnThisThread(const web::HttpService& service, server::UringLoop* uring) : uring_(uring) {
    if (uring_ == nullptr) epoll_.emplace(service);
  }

  // The server's end as the acceptor hands it over: non-blocking for epoll and blocking for
  // io_uring, as each back end accepts.
  void Open(int fd, const web::Peer& peer) {
    if (epoll_) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      return epoll_->Open(fd, peer);
    }
    uring_->Open(fd, peer);
  }

  // Runs what is ready without waiting; the number of handlers or completions run.
  std::size_t RunReady() {
    std::size_t ran = 0;
    if (epoll_) {
      while (std::size_t n = epoll_->Poll()) ran += n;
      return ran;
    }
    // A close or a cancel takes effect in the kernel one entry after it is submitted: the
    // cancelled receive's completion, which lets go of the socket, comes with the next.
    for (int idle = 0; idle < 2;) {
      const std::size_t n = uring_->Poll();
      ran += n;
      idle = n == 0 ? idle + 1 : 0;
    }
    return ran;
  }

  // One turn of the loop, which does not wait; what it handled.
  std::size_t Turn() { return epoll_ ? epoll_->Poll() : uring_->Poll(); }

  // Runs for a while, for what takes a moment to arrive (a close of the client's).
  void RunAWhile() {
    if (epoll_) {
      for (int i = 0; i < 10; ++i) {
        RunReady();
        usleep(1000);
      }
      return;
    }
    RunReady();
    usleep(1000);
  }

  std::size_t OpenConnections() const { return epoll_ ? epoll_->OpenConnections() : uring_->OpenConnections(); }
  // The memory of the answers the loop's connections hold unsent.
  std::size_t HeldOutput() { return epoll_ ? epoll_->core().Pool().HeldOutput() : uring_->core().Pool().HeldOutput(); }

 private:
  std::optional<server::EpollLoop> epoll_;
  server::UringLoop* uring_;
};

// Sends `filler` over `fd` for as long as its socket takes more without waiting, to keep a
// stream's socket full; the bytes it took (more than 0: the server read some since the last call).
inline std::size_t SendWhatItTakes(int fd, const std::string& filler) {
  std::size_t taken = 0;
  ssize_t n;
  while ((n = send(fd, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0) taken += static_cast<std::size_t>(n);
  return taken;
}

// The client's end of the pair, non-blocking; it lets the loop run whenever it waits.
class PairClient {
 public:
  PairClient(LoopOnThisThread& loop, int fd) : loop_(loop), fd_(fd) {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  PairClient(const PairClient&) = delete;
  PairClient& operator=(const PairClient&) = delete;
  ~PairClient() {
    if (fd_ >= 0) close(fd_);
  }

  // Runs the server until neither it nor the socket has more to do; with `read`, collects
  // what the server sent. False when it never settles.
  bool Pump(bool read = true) {
    for (int round = 0; round < 10000; ++round) {
      const std::size_t ran = loop_.RunReady();
      const bool received = read && Receive();
      if (ran == 0 && !received) return true;
    }
    return false;
  }

  // Sends bytes, letting the server run whenever the socket is full; a client that does not
  // read starts reading once both sides are full. False once the server no longer takes
  // bytes, or when it stopped reading (Stalled).
  bool Send(std::string_view bytes, bool read = true) {
    for (int stuck = 0; !bytes.empty();) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        stuck = 0;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The server reads whatever it is sent (it drops bytes after a closing answer), and
        // its answers are collected here, so a socket that stays full means it hangs.
        ++stuck;
        Pump(read || stuck > 1);
        if (stuck > 1000) {
          stalled_ = true;
          return false;
        }
        continue;
      }
      return false;  // the server closed the socket
    }
    return true;
  }

  void ShutdownSending() { shutdown(fd_, SHUT_WR); }
  void Disconnect() {
    close(fd_);
    fd_ = -1;
  }

  // Collects what the server sent, without running it; false when nothing came.
  bool Collect() { return Receive(); }
  const std::string& Output() const { return output_; }
  bool SawEnd() const { return saw_end_; }
  bool Stalled() const { return stalled_; }

 private:
  bool Receive() {
    bool any = false;
    char buffer[65536];
    while (!saw_end_) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        output_.append(buffer, static_cast<std::size_t>(n));
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      saw_end_ = any = true;  // end of stream, or a reset
    }
    return any;
  }

  LoopOnThisThread& loop_;
  int fd_;
  std::string output_;
  bool saw_end_ = false;
  bool stalled_ = false;
};

}  // namespace chirp::testing

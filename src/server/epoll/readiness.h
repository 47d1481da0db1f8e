// Edge-triggered readiness of one event loop's sockets. Each socket is registered once, for
// input, output and the peer's shutdown, in an epoll set of the loop's own; the loop's
// io_context waits on that set and wakes once for a whole batch of ready sockets, so serving
// a request costs no epoll_ctl of its own.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/basic_stream_descriptor.hpp>

namespace chirp::server {

class ReadinessWatcher {
 public:
  // `events` holds the socket's epoll flags as the batch saw them. Since registration is
  // edge-triggered, a watcher hears of new input only after it has read the input it had.
  virtual void OnReady(std::uint32_t events) = 0;

 protected:
  ~ReadinessWatcher() = default;
};

class Readiness {
 public:
  explicit Readiness(boost::asio::io_context& io);
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Reports fd's readiness to the watcher until fd is closed; 0, or the errno of the failure.
  int Watch(int fd, ReadinessWatcher& watcher);
  // Reports input on fd for as long as there is some (level-triggered). With `exclusive`, of
  // the loops watching the same fd so, one or a few are woken rather than all: for a
  // listening socket that every loop accepts from. 0, or the errno of the failure.
  int WatchInput(int fd, ReadinessWatcher& watcher, bool exclusive);
  void Unwatch(int fd);

 private:
  void Arm();
  void TakeBatch();

  boost::asio::posix::basic_stream_descriptor<boost::asio::io_context::executor_type> set_;
  bool armed_ = false;
  std::array<epoll_event, 128> events_;
};

}  // namespace chirp::server

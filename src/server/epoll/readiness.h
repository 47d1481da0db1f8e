// Edge-triggered readiness of one event loop's sockets, in an epoll set of the loop's own.
// A connection is registered once, for input and the peer's shutdown; it asks for room to
// send only once a send has found none, so a new connection reports nothing before its
// request arrives. The loop waits on this one set, and wakes once for a whole batch of
// ready sockets: serving a request costs no epoll_ctl of its own.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <cstddef>
#include <cstdint>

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
  Readiness();
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Reports input on fd and the peer's end until fd is closed; 0, or the errno of the failure.
  int Watch(int fd, ReadinessWatcher& watcher);
  // Reports room to send on fd as well from now on (fd is watched already); 0, or the errno.
  int WatchRoom(int fd, ReadinessWatcher& watcher);
  // Reports input on fd for as long as there is some (level-triggered). With `exclusive`, of
  // the loops watching the same fd so, one or a few are woken rather than all: for a
  // listening socket that every loop accepts from. 0, or the errno of the failure.
  int WatchInput(int fd, ReadinessWatcher& watcher, bool exclusive);
  void Unwatch(int fd);

  // Waits up to `timeout_ms` (-1: no limit) for a batch and reports it to the watchers; how
  // many sockets it held. A watcher may close its socket while its event is handled, but
  // stays until the loop's turn is done: each socket appears in a batch at most once, and
  // one opened meanwhile is not in it.
  std::size_t Wait(int timeout_ms);

 private:
  // epoll_ctl with `events` reported to `watcher`; 0, or the errno of the failure.
  int Control(int operation, int fd, std::uint32_t events, ReadinessWatcher& watcher);

  int set_;
  std::array<epoll_event, 128> events_;
};

}  // namespace chirp::server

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
#include <span>

namespace chirp::server {

class EpollConnection;

class ReadinessWatcher {
 public:
  // `events` holds the socket's epoll flags as the batch saw them. Since registration is
  // edge-triggered, a watcher hears of new input only after it has read the input it had.
  // The connection whose step this was, for its loop to settle; null for other watchers.
  virtual EpollConnection* OnReady(std::uint32_t events) = 0;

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

  // Waits up to `timeout_ms` (-1: no limit) for a batch, which the loop then reports to the
  // watchers (Report). A watcher may close its socket while its event is handled, but stays
  // until the loop's turn is done: each socket appears in a batch at most once, and one
  // opened meanwhile is not in it.
  std::span<const epoll_event> Wait(int timeout_ms);
  // Tells the watcher of `event` what the batch saw; what it returns.
  static EpollConnection* Report(const epoll_event& event) {
    return static_cast<ReadinessWatcher*>(event.data.ptr)->OnReady(event.events);
  }

 private:
  // epoll_ctl with `events` reported to `watcher`; 0, or the errno of the failure.
  int Control(int operation, int fd, std::uint32_t events, ReadinessWatcher& watcher);

  int set_;
  std::array<epoll_event, 128> events_;
};

}  // namespace chirp::server

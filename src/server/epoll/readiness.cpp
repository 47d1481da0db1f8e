#include "server/epoll/readiness.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace chirp::server {

Readiness::Readiness() : set_(epoll_create1(EPOLL_CLOEXEC)) {
  if (set_ < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
}

Readiness::~Readiness() { ::close(set_); }

int Readiness::Watch(int fd, ReadinessWatcher& watcher) {
  return Control(EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLRDHUP | EPOLLET, watcher);
}

int Readiness::WatchRoom(int fd, ReadinessWatcher& watcher) {
  // The change is checked against the socket's state as it is now, so room that came
  // between the failed send and this call is still reported.
  return Control(EPOLL_CTL_MOD, fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, watcher);
}

int Readiness::WatchInput(int fd, ReadinessWatcher& watcher, bool exclusive) {
  return Control(EPOLL_CTL_ADD, fd, EPOLLIN | (exclusive ? EPOLLEXCLUSIVE : 0u), watcher);
}

int Readiness::Control(int operation, int fd, std::uint32_t events, ReadinessWatcher& watcher) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = &watcher;
  return epoll_ctl(set_, operation, fd, &event) == 0 ? 0 : errno;
}

void Readiness::Unwatch(int fd) { epoll_ctl(set_, EPOLL_CTL_DEL, fd, nullptr); }

std::span<const epoll_event> Readiness::Wait(int timeout_ms) {
  const int n = epoll_wait(set_, events_.data(), static_cast<int>(events_.size()), timeout_ms);
  // A failed wait counts as an empty batch, whatever the failure (EINTR, a signal meant for
  // another thread, is the one expected): the loop waits again.
  if (n <= 0) return {};
  return {events_.data(), static_cast<std::size_t>(n)};
}

}  // namespace chirp::server

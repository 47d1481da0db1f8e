#include "server/epoll/readiness.h"

#include <cerrno>
#include <system_error>

namespace chirp::server {

namespace {

int CreateEpollSet() {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  return fd;
}

}  // namespace

Readiness::Readiness(boost::asio::io_context& io) : set_(io.get_executor(), CreateEpollSet()) {}

int Readiness::Watch(int fd, ReadinessWatcher& watcher) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &watcher;
  if (epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0) return errno;
  if (!armed_) Arm();
  return 0;
}

int Readiness::WatchInput(int fd, ReadinessWatcher& watcher, bool exclusive) {
  epoll_event event{};
  event.events = EPOLLIN | (exclusive ? EPOLLEXCLUSIVE : 0u);
  event.data.ptr = &watcher;
  if (epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0) return errno;
  if (!armed_) Arm();
  return 0;
}

void Readiness::Unwatch(int fd) { epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, fd, nullptr); }

void Readiness::Arm() {
  armed_ = true;
  set_.async_wait(boost::asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
    if (ec) return;  // the loop is going away
    TakeBatch();
    Arm();
  });
}

void Readiness::TakeBatch() {
  int n;
  do {
    n = epoll_wait(set_.native_handle(), events_.data(), static_cast<int>(events_.size()), 0);
  } while (n < 0 && errno == EINTR);
  // A watcher may close its socket and go away while its event is handled; each socket
  // appears in a batch at most once, and a socket opened meanwhile is not in this batch.
  for (int i = 0; i < n; ++i) {
    static_cast<ReadinessWatcher*>(events_[i].data.ptr)->OnReady(events_[i].events);
  }
}

}  // namespace chirp::server

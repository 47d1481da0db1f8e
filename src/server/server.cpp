#include "server/server.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/accept_backoff.h"
#include "server/event_loop.h"
#include "server/listen_address.h"
#include "server/serving_end.h"
#include "server/uring_loop.h"

namespace chirp::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

unsigned UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

namespace {

web::ErrorPtr NetError(std::string op, std::string address, std::string call, const error_code& ec) {
  return std::make_shared<web::NetOpError>(std::move(op), std::move(address),
                                           std::make_shared<web::SyscallError>(std::move(call), ec.value()));
}

// Connections taken per wakeup before the loop goes on with its other work.
constexpr int kAcceptBatch = 64;

// The epoll back end accepts on the first loop and spreads the connections over all loops
// in turn.
class Acceptor {
 public:
  Acceptor(std::vector<std::unique_ptr<EventLoop>>& loops, tcp::acceptor& acceptor)
      : loops_(loops), acceptor_(acceptor), backoff_(acceptor.native_handle()), timer_(loops[0]->Io()) {}

  void Start() { AcceptNext(); }
  web::ErrorPtr Failure() const { return failure_; }

 private:
  void AcceptNext() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) return OnAcceptError(ec.category() == asio::error::get_system_category() ? ec.value() : EINVAL);
      AcceptReady();
    });
  }

  // Takes every connection waiting, up to a batch, and hands each to the next loop.
  void AcceptReady() {
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
      tcp::endpoint peer;
      socklen_t length = static_cast<socklen_t>(peer.capacity());
      int fd = ::accept4(acceptor_.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        if (error == EINTR) continue;
        if (ClassifyAcceptError(error) == AcceptFailure::kRetryAtOnce) {
          backoff_.OnFailure(error);
          continue;
        }
        return OnAcceptError(error);
      }
      backoff_.OnSuccess();
      peer.resize(length);
      EventLoop& target = *loops_[next_];
      next_ = (next_ + 1) % loops_.size();
      if (&target == loops_[0].get()) {
        target.Open(fd, peer);
      } else {
        asio::post(target.Io(), [&target, fd, peer] { target.Open(fd, peer); });
      }
    }
    AcceptNext();
  }

  void OnAcceptError(int error) {
    const long delay = backoff_.OnFailure(error);
    if (delay < 0) {
      failure_ = backoff_.ErrorFor(error);
      for (auto& loop : loops_) loop->Io().stop();
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(delay));
    timer_.async_wait([this](const error_code&) { AcceptNext(); });
  }

  std::vector<std::unique_ptr<EventLoop>>& loops_;
  tcp::acceptor& acceptor_;
  AcceptBackoff backoff_;
  asio::steady_timer timer_;
  std::size_t next_ = 0;
  web::ErrorPtr failure_;
};

// A blocking listener for io_uring, whose accept waits on a blocking socket and fails at
// once on a non-blocking one; a non-blocking one for epoll.
web::ErrorPtr Listen(tcp::acceptor& acceptor, std::string_view address, std::uint16_t port, bool non_blocking) {
  error_code ec;
  tcp::endpoint endpoint(tcp::v6(), port);
  acceptor.open(tcp::v6(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) {
    // No IPv6 on this host: all IPv4 addresses alone.
    error_code ignored;
    acceptor.close(ignored);
    endpoint = tcp::endpoint(tcp::v4(), port);
    acceptor.open(tcp::v4(), ec);
    if (ec) return NetError("listen", std::string(address), "socket", ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Accepted sockets inherit TCP_NODELAY from the listening one, which spares a system
  // call per connection. Answers go out whole, but an answer must not wait on Nagle's
  // algorithm for the acknowledgement of the one before it.
  acceptor.set_option(tcp::no_delay(true), ec);
  if (ec) return NetError("listen", std::string(address), "setsockopt", ec);
  acceptor.bind(endpoint, ec);
  if (ec) return NetError("listen", std::string(address), "bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return NetError("listen", std::string(address), "listen", ec);
  acceptor.non_blocking(non_blocking, ec);
  if (ec) return NetError("listen", std::string(address), "ioctl", ec);
  return nullptr;
}

// The io_uring loops, one per CPU, or none when io_uring cannot serve here.
std::vector<std::unique_ptr<UringLoop>> CreateUringLoops(const web::HttpService& service, unsigned count) {
  std::vector<std::unique_ptr<UringLoop>> loops;
  for (unsigned i = 0; i < count; ++i) {
    int error = 0;
    std::unique_ptr<UringLoop> loop = UringLoop::Create(service, error);
    if (loop == nullptr) return {};
    loops.push_back(std::move(loop));
  }
  return loops;
}

// Each loop accepts for itself from the one listening socket.
web::ErrorPtr ServeWithUring(std::vector<std::unique_ptr<UringLoop>>& loops, int listener) {
  AcceptBackoff backoff(listener);
  ServingEnd end;
  for (auto& loop : loops) loop->AcceptFrom(listener, backoff, end);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops.size(); ++i) threads.emplace_back([&loop = *loops[i]] { loop.Run(); });
  loops[0]->Run();
  for (auto& thread : threads) thread.join();
  return end.Error();
}

web::ErrorPtr ServeWithEpoll(std::vector<std::unique_ptr<EventLoop>>& loops, tcp::acceptor& acceptor) {
  Acceptor accepting(loops, acceptor);
  accepting.Start();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops.size(); ++i) {
    keep_running.push_back(asio::make_work_guard(loops[i]->Io()));
    threads.emplace_back([&loop = *loops[i]] { loop.Io().run(); });
  }
  loops[0]->Io().run();
  for (auto& loop : loops) loop->Io().stop();
  for (auto& thread : threads) thread.join();
  return accepting.Failure();
}

}  // namespace

web::ErrorPtr Serve(const web::HttpService& service, std::string_view address) {
  std::uint16_t port = 0;
  if (web::ErrorPtr error = ResolveListenPort(address, port)) return error;
  const unsigned count = UsableCpuCount();

  // io_uring when the kernel offers all it takes; epoll where it is missing or forbidden
  // (io_uring_disabled, or a seccomp filter that refuses io_uring_setup).
  std::vector<std::unique_ptr<UringLoop>> rings = CreateUringLoops(service, count);
  if (!rings.empty()) {
    int listener;
    {
      // The acceptor only sets the socket up: its io_context, and the epoll set that comes
      // with it, go once it hands the socket over.
      asio::io_context io(1);
      tcp::acceptor acceptor(io);
      if (web::ErrorPtr error = Listen(acceptor, address, port, false)) return error;
      error_code ec;
      listener = acceptor.release(ec);
      if (ec) return NetError("listen", std::string(address), "release", ec);
    }
    web::ErrorPtr error = ServeWithUring(rings, listener);
    ::close(listener);
    return error;
  }

  std::vector<std::unique_ptr<EventLoop>> loops;
  for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<EventLoop>(service));
  tcp::acceptor acceptor(loops[0]->Io());
  if (web::ErrorPtr error = Listen(acceptor, address, port, true)) return error;
  return ServeWithEpoll(loops, acceptor);
}

}  // namespace chirp::server

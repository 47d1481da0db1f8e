#include "server/server.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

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

#include "console/diagnostics.h"
#include "server/connection.h"
#include "server/event_loop.h"
#include "server/listen_address.h"
#include "web/duration_text.h"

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

long AcceptRetryDelayMs(int consecutive_failures) {
  long delay = 5;
  for (int i = 1; i < consecutive_failures && delay < 1000; ++i) delay *= 2;
  return delay < 1000 ? delay : 1000;
}

AcceptFailure ClassifyAcceptError(int error) {
  switch (error) {
    case ECONNABORTED:
      return AcceptFailure::kRetryAtOnce;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return AcceptFailure::kRetryAfterWait;
    default:
      return AcceptFailure::kEndServing;
  }
}

namespace {

web::ErrorPtr NetError(std::string op, std::string address, std::string call, const error_code& ec) {
  return std::make_shared<web::NetOpError>(std::move(op), std::move(address),
                                           std::make_shared<web::SyscallError>(std::move(call), ec.value()));
}

// Connections taken per wakeup before the loop goes on with its other work.
constexpr int kAcceptBatch = 64;

// Accepts on the first loop and spreads the connections over all loops in turn.
class Acceptor {
 public:
  Acceptor(std::vector<std::unique_ptr<EventLoop>>& loops, tcp::acceptor& acceptor)
      : loops_(loops), acceptor_(acceptor), timer_(loops[0]->Io()) {}

  void Start() { AcceptNext(); }
  web::ErrorPtr Failure() const { return failure_; }

 private:
  void AcceptNext() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) return OnAcceptError(ec);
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
          Report(error_code(error, asio::error::get_system_category()), 0);
          continue;
        }
        return OnAcceptError(error_code(error, asio::error::get_system_category()));
      }
      failures_ = 0;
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

  void OnAcceptError(const error_code& ec) {
    if (ec.category() != asio::error::get_system_category() ||
        ClassifyAcceptError(ec.value()) == AcceptFailure::kEndServing) {
      failure_ = NetError("accept", LocalAddress(), "accept4", ec);
      for (auto& loop : loops_) loop->Io().stop();
      return;
    }
    ++failures_;
    long delay = AcceptRetryDelayMs(failures_);
    Report(ec, delay);
    timer_.expires_after(std::chrono::milliseconds(delay));
    timer_.async_wait([this](const error_code&) { AcceptNext(); });
  }

  // Every failed accept is reported, with the wait before the next try.
  void Report(const error_code& ec, long delay_ms) {
    std::string wait;
    web::AppendDuration(wait, delay_ms * 1000000);
    console::WriteDiagnostic("http: Accept error: " + NetError("accept", LocalAddress(), "accept4", ec)->Message() +
                             "; retrying in " + wait);
  }

  std::string LocalAddress() const {
    error_code ec;
    tcp::endpoint local = acceptor_.local_endpoint(ec);
    if (ec) return {};
    return PeerOf(local).Text();
  }

  std::vector<std::unique_ptr<EventLoop>>& loops_;
  tcp::acceptor& acceptor_;
  asio::steady_timer timer_;
  std::size_t next_ = 0;
  int failures_ = 0;
  web::ErrorPtr failure_;
};

web::ErrorPtr Listen(tcp::acceptor& acceptor, std::string_view address, std::uint16_t port) {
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
  acceptor.non_blocking(true, ec);
  if (ec) return NetError("listen", std::string(address), "ioctl", ec);
  return nullptr;
}

}  // namespace

web::ErrorPtr Serve(const web::HttpService& service, std::string_view address) {
  std::uint16_t port = 0;
  if (web::ErrorPtr error = ResolveListenPort(address, port)) return error;

  std::vector<std::unique_ptr<EventLoop>> loops;
  const unsigned count = UsableCpuCount();
  for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<EventLoop>(service));

  tcp::acceptor acceptor(loops[0]->Io());
  if (web::ErrorPtr error = Listen(acceptor, address, port)) return error;

  Acceptor accepting(loops, acceptor);
  accepting.Start();

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) {
    keep_running.push_back(asio::make_work_guard(loops[i]->Io()));
    threads.emplace_back([&loop = *loops[i]] { loop.Io().run(); });
  }
  loops[0]->Io().run();
  for (auto& loop : loops) loop->Io().stop();
  for (auto& thread : threads) thread.join();
  return accepting.Failure();
}

}  // namespace chirp::server

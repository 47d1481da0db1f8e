#include "server/server.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "server/accept_backoff.h"
#include "server/cgroup_limits.h"
#include "server/epoll/epoll_loop.h"
#include "server/http1/input_budget.h"
#include "server/listen_address.h"
#include "server/serving_end.h"
#include "server/uring/uring_loop.h"

namespace chirp::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

unsigned AffinityCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

std::size_t InputMemoryBound() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  const std::uint64_t physical =
      pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
  return InputBoundFor(OwnCgroupLimits().memory_bytes, physical);
}

unsigned UsableCpuCount() {
  const unsigned affinity = AffinityCpuCount();
  const std::optional<unsigned> quota = OwnCgroupLimits().cpus;
  return quota ? std::min(affinity, *quota) : affinity;
}

namespace {

// How long a port that is taken is tried again, and how often.
constexpr std::chrono::milliseconds kBindRetryFor{1000};
constexpr std::chrono::milliseconds kBindRetryEvery{5};

base::ErrorPtr NetError(std::string op, std::string address, std::string call, const error_code& ec) {
  return std::make_shared<base::NetOpError>(std::move(op), std::move(address),
                                           std::make_shared<base::SyscallError>(std::move(call), ec.value()));
}

// A blocking listener for io_uring, whose accept waits on a blocking socket and fails at
// once on a non-blocking one; a non-blocking one for epoll.
base::ErrorPtr Listen(tcp::acceptor& acceptor, std::string_view address, std::uint16_t port, bool non_blocking) {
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
  // A chirp that has just ended may hold the port a few milliseconds longer: the requests of
  // its io_uring loops keep the listening socket until the kernel has torn the rings down,
  // after the process is gone (5-13 ms measured here). A restart (systemctl restart, a
  // rolling replacement) binds within that time, so a taken port is tried again for a moment
  // before it is reported.
  for (auto waited = std::chrono::milliseconds(0); ec == asio::error::address_in_use && waited < kBindRetryFor;
       waited += kBindRetryEvery) {
    std::this_thread::sleep_for(kBindRetryEvery);
    acceptor.bind(endpoint, ec);
  }
  if (ec) return NetError("listen", std::string(address), "bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return NetError("listen", std::string(address), "listen", ec);
  acceptor.non_blocking(non_blocking, ec);
  if (ec) return NetError("listen", std::string(address), "ioctl", ec);
  return nullptr;
}

// The io_uring loops, one per usable CPU, or none when io_uring cannot serve here.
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

// Runs `run(i)` for each of `count` loops, each on a thread of its own (the first on the
// calling thread), calls `ready` once every thread has started, and returns once all
// have returned.
void RunLoops(std::size_t count, const std::function<void(std::size_t)>& run, const ReadyCallback& ready) {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < count; ++i) threads.emplace_back(run, i);
  if (ready) ready();
  run(0);
  for (auto& thread : threads) thread.join();
}

// Each loop accepts for itself from the one listening socket, on either back end.
template <class Loop>
base::ErrorPtr ServeWith(std::vector<std::unique_ptr<Loop>>& loops, int listener, const ReadyCallback& ready) {
  AcceptBackoff backoff(listener);
  ServingEnd end;
  for (auto& loop : loops) {
    if (base::ErrorPtr error = loop->AcceptFrom(listener, backoff, end)) return error;
  }
  RunLoops(loops.size(), [&loops](std::size_t i) { loops[i]->Run(); }, ready);
  return end.Error();
}

}  // namespace

base::ErrorPtr Serve(const web::HttpService& service, std::string_view address, const ReadyCallback& ready) {
  std::uint16_t port = 0;
  if (base::ErrorPtr error = ResolveListenPort(address, port)) return error;
  const unsigned count = UsableCpuCount();
  // A program that set a bound of its own (a test's smaller one) keeps it.
  if (ProcessInputBudget().Bound() == 0) ProcessInputBudget().SetBound(InputMemoryBound());

  // io_uring when the kernel offers all it takes; epoll where it is missing or forbidden
  // (io_uring_disabled, or a seccomp filter that refuses io_uring_setup).
  std::vector<std::unique_ptr<UringLoop>> rings = CreateUringLoops(service, count);
  int listener = -1;
  {
    // The acceptor only sets the socket up: its io_context, and the epoll set that comes
    // with it, go once it hands the socket over.
    asio::io_context io(1);
    tcp::acceptor acceptor(io);
    if (base::ErrorPtr error = Listen(acceptor, address, port, rings.empty())) return error;
    error_code ec;
    listener = acceptor.release(ec);
    if (ec) return NetError("listen", std::string(address), "release", ec);
  }
  base::ErrorPtr error;
  if (!rings.empty()) {
    error = ServeWith(rings, listener, ready);
  } else {
    std::vector<std::unique_ptr<EpollLoop>> loops;
    for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<EpollLoop>(service));
    error = ServeWith(loops, listener, ready);
  }
  ::close(listener);
  return error;
}

}  // namespace chirp::server

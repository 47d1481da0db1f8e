#include "server/listener.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace chirp::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long a port that is taken is tried again, and how often.
constexpr std::chrono::milliseconds kBindRetryFor{1000};
constexpr std::chrono::milliseconds kBindRetryEvery{5};

base::ErrorPtr NetError(std::string op, std::string address, std::string call, const error_code& ec) {
  return std::make_shared<base::NetOpError>(std::move(op), std::move(address),
                                           std::make_shared<base::SyscallError>(std::move(call), ec.value()));
}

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
  // after the process is gone. A restart (systemctl restart, a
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

}  // namespace

base::ErrorPtr Listen(std::string_view address, std::uint16_t port, bool non_blocking, int& listener) {
  // The acceptor only sets the socket up: its io_context, and the epoll set that comes
  // with it, go once it hands the socket over.
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  if (base::ErrorPtr error = Listen(acceptor, address, port, non_blocking)) return error;
  error_code ec;
  listener = acceptor.release(ec);
  if (ec) return NetError("listen", std::string(address), "release", ec);
  return nullptr;
}

}  // namespace chirp::server

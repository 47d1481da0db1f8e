/*
 * Owns each started connection until Forget or the loop's destruction deletes it, since the
 * intrusive list only links connections.
 */
#include "server/event_loop.h"

namespace chirp::server {

EventLoop::EventLoop(const web::HttpService& service) : store_(service), io_(1), readiness_(io_) {}

EventLoop::~EventLoop() {
  connections_.clear_and_dispose([](Connection* connection) { delete connection; });
}

void EventLoop::Open(int fd, const boost::asio::ip::tcp::endpoint& peer) {
  auto* connection = new Connection(*this, fd, peer);
  // A connection that fails to start was never linked, so it is deleted here, not through Forget.
  if (!connection->Start()) {
    delete connection;
    return;
  }
  connections_.push_back(*connection);
}

void EventLoop::Forget(Connection& connection) {
  connections_.erase(connections_.iterator_to(connection));
  delete &connection;
}

}  // namespace chirp::server

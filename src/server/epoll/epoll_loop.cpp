#include "server/epoll/epoll_loop.h"

namespace chirp::server {

EpollLoop::EpollLoop(const web::HttpService& service) : store_(service), io_(1), readiness_(io_) {}

EpollLoop::~EpollLoop() {
  connections_.clear_and_dispose([](EpollConnection* connection) { delete connection; });
}

void EpollLoop::Open(int fd, const boost::asio::ip::tcp::endpoint& peer) {
  auto* connection = new EpollConnection(*this, fd, peer);
  if (!connection->Start()) {
    delete connection;
    return;
  }
  connections_.push_back(*connection);
}

void EpollLoop::Forget(EpollConnection& connection) {
  connections_.erase(connections_.iterator_to(connection));
  delete &connection;
}

}  // namespace chirp::server

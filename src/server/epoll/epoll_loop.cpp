#include "server/epoll/epoll_loop.h"

namespace chirp::server {

EpollLoop::EpollLoop(const web::HttpService& service) : store_(service), io_(1), readiness_(io_) {}

EpollLoop::~EpollLoop() {
  connections_.clear_and_dispose([](EpollConnection* connection) { delete connection; });
}

base::ErrorPtr EpollLoop::AcceptFrom(int listener, AcceptBackoff& backoff, ServingEnd& end) {
  acceptor_ = std::make_unique<EpollAcceptor>(*this, listener, backoff, end);
  if (int error = acceptor_->Start(); error != 0) return std::make_shared<base::SyscallError>("epoll_ctl", error);
  return nullptr;
}

void EpollLoop::Open(int fd, const web::Peer& peer) {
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

#include "server/epoll/epoll_loop.h"

#include <algorithm>

#include <boost/asio/post.hpp>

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

void EpollLoop::ServeShedSoon() {
  if (shed_posted_) return;
  shed_posted_ = true;
  boost::asio::post(io_, [this] {
    shed_posted_ = false;
    if (!store_.TakeShedWaiting()) return;
    for (auto it = connections_.begin(); it != connections_.end();) (it++)->ServeShed();
  });
}

void EpollLoop::ContinueLater(EpollConnection& connection) {
  if (connection.Queued()) return;
  connection.SetQueued(true);
  later_.push_back(&connection);
  if (later_posted_) return;
  later_posted_ = true;
  boost::asio::post(io_, [this] {
    later_posted_ = false;
    this_turn_.swap(later_);
    // A connection goes away only in its own Continue, so the rest of the list stays valid.
    for (EpollConnection* connection : this_turn_) {
      connection->SetQueued(false);
      connection->Continue();
    }
    this_turn_.clear();
  });
}

void EpollLoop::Forget(EpollConnection& connection) {
  if (connection.Queued()) later_.erase(std::find(later_.begin(), later_.end(), &connection));
  connections_.erase(connections_.iterator_to(connection));
  delete &connection;
}

}  // namespace chirp::server

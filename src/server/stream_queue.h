// The streams of one event loop: connections with more input than a turn's share (a large
// head, a large batch, a body being dropped), which the loop reads only in its pass over them
// so that a new connection's request never waits behind them. Each back end counts a pass in
// its own unit (bytes read on epoll, receives armed on io_uring); the order is the same on
// both: fresh connections (waiting for a request with nothing held: what they bring is most
// likely a whole request) first, then the streams in the order they came, those a pass did not
// reach ahead of those it served and that were queued again. So however many streams there
// are, a fresh connection is served in the next pass, and each stream is reached again within
// (streams / a pass's reach) passes, keeping its place against those queued after it.
// Only io_uring queues fresh connections (one whose receive met an empty buffer ring); epoll
// reads a fresh connection as soon as its readiness is reported and queues only streams.
// A connection is queued once at most; its hook leaves the queue by itself when it is destroyed.
#pragma once

#include <cstddef>

#include <boost/intrusive/list.hpp>

namespace chirp::server {

template <class Connection, class Hook, Hook Connection::*Member>
class StreamQueue {
 public:
  // Queues `connection` for a later pass, unless it is queued already.
  void Push(Connection& connection, bool fresh) {
    if ((connection.*Member).is_linked()) return;
    (fresh ? fresh_ : waiting_).push_back(connection);
  }

  // One turn's pass: `serve(connection)` for each connection in order, until `budget` units
  // are used or every connection queued before the pass was served once. `serve` returns the
  // units it used and may queue the connection again (for a later pass) or destroy it. The
  // number of connections served.
  template <class Serve>
  std::size_t Pass(std::size_t budget, Serve&& serve) {
    List fresh, pass;
    fresh.swap(fresh_);
    pass.swap(waiting_);
    std::size_t served = 0;
    while (budget > 0 && (!fresh.empty() || !pass.empty())) {
      List& from = !fresh.empty() ? fresh : pass;
      Connection& connection = from.front();
      from.pop_front();
      const std::size_t used = serve(connection);
      budget -= used < budget ? used : budget;
      ++served;
    }
    // Those not reached come first next time, ahead of any queued meanwhile.
    fresh_.splice(fresh_.begin(), fresh);
    waiting_.splice(waiting_.begin(), pass);
    return served;
  }

  bool Empty() const { return fresh_.empty() && waiting_.empty(); }
  std::size_t Size() const { return fresh_.size() + waiting_.size(); }

 private:
  using List = boost::intrusive::list<Connection, boost::intrusive::member_hook<Connection, Hook, Member>,
                                      boost::intrusive::constant_time_size<false>>;

  List fresh_;
  List waiting_;
};

}  // namespace chirp::server

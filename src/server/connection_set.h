// The connections one event loop serves, whichever back end, and the one rule for their end:
// a connection its driver reports finished (closed, and nothing of it left with the kernel) is
// retired, and the retired ones are destroyed together once the loop's turn is done with them.
// So no code further along the same turn (the rest of a batch of readiness or completions,
// the pass over streams, the send pass) meets a destroyed connection, and no connection
// destroys itself.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "base/invariant.h"

namespace chirp::server {

// A connection's place in its set; safe, so that retiring is done once however often a
// finished connection is reported.
using ConnectionSetHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;

// `Connection` derives from ConnectionSetHook and says whether it is Finished().
template <class Connection>
class ConnectionSet {
 public:
  ConnectionSet() = default;
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;
  ~ConnectionSet() {
    DestroyRetired();
    open_.clear_and_dispose([](Connection* connection) { delete connection; });
  }

  // Takes `connection`, made with new, into the set.
  void Adopt(Connection& connection) { open_.push_back(connection); }
  // Called for a connection that has finished; it is destroyed at DestroyRetired. A retired
  // one is passed over.
  void Retire(Connection& connection) {
    CHIRP_INVARIANT(connection.Finished(), "a connection is finished before it is retired");
    if (!connection.ConnectionSetHook::is_linked()) return;
    try {
      retired_.push_back(&connection);
    } catch (const std::bad_alloc&) {
      // No memory for the list: it stays in the open list, finished, and is found there.
      missed_ = true;
      return;
    }
    open_.erase(open_.iterator_to(connection));
  }
  // At the end of a turn. The list keeps its room, so a turn that closes connections does
  // not allocate. The number destroyed.
  std::size_t DestroyRetired() {
    for (Connection* connection : retired_) {
      CHIRP_INVARIANT(connection->Finished(), "a connection is finished before it is destroyed");
      delete connection;
    }
    std::size_t destroyed = retired_.size();
    retired_.clear();
    if (missed_) {
      missed_ = false;
      const std::size_t before = open_.size();
      open_.remove_and_dispose_if([](const Connection& c) { return c.Finished(); },
                                  [](Connection* connection) { delete connection; });
      destroyed += before - open_.size();
    }
    return destroyed;
  }

  std::size_t Open() const { return open_.size(); }
  // Open or retired: not destroyed yet.
  std::size_t Live() const { return open_.size() + retired_.size(); }

 private:
  boost::intrusive::list<Connection, boost::intrusive::constant_time_size<true>> open_;
  std::vector<Connection*> retired_;
  // A finished connection could not be retired for want of memory, and is in the open list.
  bool missed_ = false;
};

}  // namespace chirp::server

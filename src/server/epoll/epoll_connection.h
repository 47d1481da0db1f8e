// One client connection of the readiness (epoll) back end, on its event loop: it turns what
// its exchange asks for into system calls. When the socket is readable it reads and reports
// until a read comes back short, sends the answers in one go, and waits again; when a send
// finds no room it waits for room. A connection takes at most kTurnQuota of input in one
// turn: a client streaming a large head goes on in a later turn, after the loop has seen to
// new connections and the others. An idle connection holds no buffer and no request state.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/intrusive/list_hook.hpp>

#include "server/epoll/readiness.h"
#include "server/http1/exchange.h"
#include "web/peer.h"

namespace chirp::server {

class EpollLoop;

// The input one connection reads in one turn of its loop, at most.
inline constexpr std::size_t kTurnQuota = 64 * 1024;

class EpollConnection final : public ReadinessWatcher,
                   public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>> {
 public:
  // Takes over fd, a connected non-blocking stream socket; the loop calls Start next.
  EpollConnection(EpollLoop& loop, int fd, const web::Peer& peer);
  EpollConnection(const EpollConnection&) = delete;
  EpollConnection& operator=(const EpollConnection&) = delete;
  ~EpollConnection();

  // Registers the socket with the loop's readiness set; false when that failed and the
  // socket is closed.
  bool Start();
  void OnReady(std::uint32_t events) override;
  bool Closed() const { return fd_ < 0; }
  // Sends the 503 of an exchange its loop's recycler shed while another was at work;
  // destroys the connection when that closed it.
  void ServeShed();
  // Goes on reading what it left for a later turn (see kTurnQuota); destroys the connection
  // when that closed it.
  void Continue();
  bool Queued() const { return queued_; }
  void SetQueued(bool queued) { queued_ = queued; }

 private:
  // Does what the exchange asks until it waits for the socket.
  void Run(Next next);
  // Reads once, at most what is left of the turn's quota; `taken` counts the turn's bytes.
  Next Receive(std::size_t& taken);

  EpollLoop& loop_;
  int fd_;
  Exchange exchange_;
  // Input may be waiting in the socket: readiness is edge-triggered, so this is set when
  // readiness is reported and cleared once a read comes back short.
  bool readable_ = false;
  bool hung_up_ = false;  // readiness reported the client's end or an error
  bool writing_ = false;  // a send found no room and waits for it
  bool queued_ = false;   // its loop calls Continue in a later turn
};

}  // namespace chirp::server

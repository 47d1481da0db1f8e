// One client connection of the readiness (epoll) back end, on its event loop: it turns what
// its exchange asks for into system calls. When the socket is readable it reads and answers
// until a read comes back short; the answers wait for the loop's send pass, which comes
// after the turn's access lines are written. When a send finds no room it waits for room.
// A connection reads at most kReadyQuotaBytes when readiness is reported. One that has more
// streams: a large head, a large batch or a body being dropped. Until its exchange next
// waits for a request with nothing buffered, it is read only in the loop's pass over
// streams, at most kTurnQuotaBytes a turn, so new connections and small requests, read as soon
// as readiness is reported, never wait behind a stream. An idle connection holds no buffer
// and no request state.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/parent_from_member.hpp>

#include "server/connection_set.h"
#include "server/epoll/readiness.h"
#include "server/http1/exchange.h"
#include "server/stream_mark.h"
#include "web/peer.h"

namespace chirp::server {

class EpollLoop;

// The input a connection reads when its readiness is reported, at most: an ordinary
// request, or a batch of them, fits in one standard input buffer.
inline constexpr std::size_t kReadyQuotaBytes = 16 * 1024;
// The input a stream reads in one turn of its loop, at most.
inline constexpr std::size_t kTurnQuotaBytes = 64 * 1024;

class EpollConnection final : public ReadinessWatcher, public ConnectionSetHook {
 public:
  // Where a connection is in its loop's turn: its place in one of the loop's turn lists.
  // Unlinked by itself when the connection goes away, so a connection closed during a turn
  // leaves the lists safely.
  using TurnHook = boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

  // Takes over fd, a connected non-blocking stream socket; the loop calls Start next.
  EpollConnection(EpollLoop& loop, int fd, const web::Peer& peer);
  // The connection whose exchange that is.
  static EpollConnection& Of(Exchange& exchange) {
    return *boost::intrusive::get_parent_from_member(&exchange, &EpollConnection::exchange_);
  }
  EpollConnection(const EpollConnection&) = delete;
  EpollConnection& operator=(const EpollConnection&) = delete;
  ~EpollConnection();

  // Registers the socket with the loop's readiness set; when that fails, the socket is closed.
  void Start();
  // Readiness of its socket: served at once, or queued for the turn's passes.
  EpollConnection* OnReady(std::uint32_t events) override;
  // The loop's send pass: sends what the exchange holds, after the turn's lines are written.
  void SendQueued();
  // The loop's pass over streams: the socket may still hold input that an earlier read left
  // unread, so it reads on; the bytes read.
  std::size_t ReadQueued();
  // Answers 503 for an exchange shed while another was at work.
  void ServeShed();
  // Closed: nothing of it is left with the kernel once its socket is closed.
  bool Finished() const { return fd_ < 0; }

  TurnHook turn_hook;

 private:
  // Does what the exchange asks until it waits for the socket or for the send pass, reading
  // at most `quota`; sends only with `may_send`, in the send pass. The bytes read.
  std::size_t Run(Next next, bool may_send, std::size_t quota = kReadyQuotaBytes);
  // Reads once, at most what is left of `quota`; `taken` counts the bytes read so far.
  Next Receive(std::size_t& taken, std::size_t quota);

  EpollLoop& loop_;
  int fd_;
  Exchange exchange_;
  // Input may be waiting in the socket: readiness is edge-triggered, so this is set when
  // readiness is reported and cleared once a read comes back short.
  bool readable_ = false;
  bool hung_up_ = false;       // readiness reported the client's end or an error
  bool writing_ = false;       // a send found no room and waits for it
  bool watching_room_ = false; // the registration asks for room as well (kept once asked)
  StreamMark streaming_;       // read only in the loop's pass over streams (see above)
};

}  // namespace chirp::server

// One client connection of the io_uring back end, driven by its loop's completions: it turns
// what its exchange asks for into submission entries. After its first request a multishot
// receive stays armed while the connection waits for input, taking a buffer from the loop's
// ring only when data arrives; what it brings goes to the exchange at once, and the answers go out in one send
// queued for the loop's next submission. A multishot receive stays armed during the send,
// so a request answered before the client sends its next costs no cancel. Input (or the
// client's end) that arrives while the send is under way is kept but not parsed, and the
// receive, if still armed, is cancelled then (a multishot receive cannot be paused) and
// armed again once the output is out, so a client that does not read its answers meets
// the socket's own back-pressure, as it would on epoll.
//
// A connection whose receive finds the ring empty is a stream from then on: its receives
// are armed only in the loop's bounded pass over waiting streams, since armed again at once
// they would meet the same empty ring. It is served as any other again once its exchange
// next waits for a request with nothing held.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/intrusive/list_hook.hpp>
#include <boost/intrusive/parent_from_member.hpp>

#include "server/connection_set.h"
#include "server/http1/exchange.h"
#include "server/stream_mark.h"
#include "web/peer.h"

namespace chirp::server {

class UringLoop;

class UringConnection final : public ConnectionSetHook {
 public:
  // Takes over fd, a connected stream socket; Start arms the first receive.
  UringConnection(UringLoop& loop, int fd, const web::Peer& peer);
  // The connection whose exchange that is.
  static UringConnection& Of(Exchange& exchange) {
    return *boost::intrusive::get_parent_from_member(&exchange, &UringConnection::exchange_);
  }
  UringConnection(const UringConnection&) = delete;
  UringConnection& operator=(const UringConnection&) = delete;
  ~UringConnection();

  // The first receive takes one buffer: a client that ends the connection after one request
  // leaves nothing armed when its answer has gone, so the close is one system call that
  // sends the end at once, with no cancel, shutdown or close entry. One that stays gets a
  // multishot receive for its next request.
  void Start() { ArmReceive(true); }
  // A completion of this connection's receive, with the result and flags of its entry.
  void OnReceive(int result, unsigned flags);
  // A stream's turn has come: arms its receive, or does what the exchange asks for instead.
  void ReceiveQueued();
  void OnSent(int result);
  // The answer after which the connection ends, held by the loop for its pass at the end of
  // the turn: it goes out with a send of its own rather than with the turn's submission, and
  // the end right after it, as the epoll back end sends them. A client that had its answer
  // before the server's end came would end first and keep the connection's TIME_WAIT, and
  // one that connects for each request would run through its ports. Held to the pass, the
  // turn's access lines go out in one write before all of them rather than one before each.
  // When the socket has no room, the send entry takes it from there.
  void SendLast();
  // Sends the 503 of an exchange shed while another was at work.
  void ServeShed();
  // Closed, and the kernel holds none of its operations: the loop may destroy it.
  bool Finished() const { return closed_ && receive_ == Receiving::kIdle && !sending_; }

  // Links a stream into its loop's queues of streams waiting to receive; it leaves them by
  // itself when destroyed.
  using StreamHook = boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
  StreamHook stream_hook;

 private:
  enum class Receiving : std::uint8_t { kIdle, kArmed, kCancelling };

  // Queues what the exchange asks for.
  void Run(Next next);
  // Arms the receive when none is armed (or, for a stream, queues it for the loop's pass).
  void Receive();
  // A receive into a buffer of the ring: multishot, or of `one_buffer` only.
  void ArmReceive(bool one_buffer);
  void StopReceiving();
  void Close();

  UringLoop& loop_;
  Exchange exchange_;
  int fd_;
  Receiving receive_ = Receiving::kIdle;
  bool sending_ = false;  // a send entry is with the kernel
  bool closed_ = false;
  StreamMark streaming_;  // its receives wait for the loop's pass over streams
};

}  // namespace chirp::server

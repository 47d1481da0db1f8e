// One event loop of the io_uring back end: a ring run by a single thread, the buffers its
// receives share, and the loop core (loop_core.h) that keeps its connections, their recycled
// request state and buffers, the streams, the shed connections to tell and the end of
// serving. Each turn
// handles every completion that has arrived, then hands all the operations it queued (the
// turn's sends, receives armed again, closes) to the kernel together with the wait for the
// next completions, in one io_uring_enter; the standard-output lines the turn wrote go out
// just before, in one write. Touched only from its own thread, so none of it is locked.
#pragma once

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "server/loop_core.h"
#include "server/uring/buffer_ring.h"
#include "server/uring/completion.h"
#include "server/uring/uring_acceptor.h"
#include "server/uring/uring_connection.h"
#include "web/http_service.h"
#include "web/peer.h"

namespace chirp::server {

class AcceptBackoff;
class ServingEnd;

class UringLoop {
 public:
  using Core = LoopCore<UringConnection, UringConnection::StreamHook, &UringConnection::stream_hook>;

  // A loop with its ring and buffers, or null with the negative errno in `error` when
  // io_uring cannot serve here (not built into the kernel, forbidden, or lacking an
  // operation or feature the loop uses).
  static std::unique_ptr<UringLoop> Create(const web::HttpService& service, int& error);
  UringLoop(const UringLoop&) = delete;
  UringLoop& operator=(const UringLoop&) = delete;
  ~UringLoop();

  // Accepts connections from the listening socket for this loop until `end` says serving
  // has ended; a failure that ends serving is passed to `end`. Null: it queues the
  // entries, which fail, if at all, once the loop runs.
  base::ErrorPtr AcceptFrom(int listener, AcceptBackoff& backoff, ServingEnd& end);
  // Runs turns until serving ends.
  void Run();
  // One turn that does not wait: submits what is queued and handles what has completed.
  // Returns the number of completions handled.
  std::size_t Poll();

  // Serves a connected stream socket until it closes; the loop owns the socket from here on.
  void Open(int fd, const web::Peer& peer) { core_.Open(*this, fd, peer); }
  std::size_t OpenConnections() const { return core_.OpenConnections(); }
  bool Ended() const { return core_.Ended(); }
  // Receives that found the buffer ring empty; for tests, which must know that they made
  // the ring run dry.
  std::size_t DryReceives() const { return dry_receives_; }
  void CountDryReceive() { ++dry_receives_; }
  // Queues a stream to receive in a later turn's pass, in the order of StreamQueue: fresh
  // ones (waiting for a request, nothing held) first.
  void QueueStream(UringConnection& connection, bool fresh) { core_.QueueStream(connection, fresh); }
  std::size_t QueuedStreams() const { return core_.QueuedStreams(); }
  // Holds the answer after which a connection ends for the pass at the end of the turn
  // (UringConnection::SendLast).
  void HoldLast(UringConnection& connection) { last_answers_.push_back(&connection); }

  // A submission entry for the next turn (the queue is handed over early when it is full).
  io_uring_sqe* Entry();
  // Marks a prepared entry as one whose success needs no answer; a failure is passed over.
  static void Quiet(io_uring_sqe* sqe);
  BufferRing& Buffers() { return buffers_; }
  RequestPool& Pool() { return core_.Pool(); }
  InputMemory& Memory() { return core_.Memory(); }

 private:
  explicit UringLoop(const web::HttpService& service) : core_(service) {}
  int Setup();
  // Lets the calling thread submit; the ring takes no other submitter after it.
  int Enable();
  // Hands the queued operations over and waits for the first completion (or until a count
  // of shed connections is due). A negative errno on failure.
  int SubmitAndWait();
  std::size_t HandleCompletions();
  void Handle(const io_uring_cqe& cqe);

  io_uring ring_{};
  bool ring_ready_ = false;
  bool enabled_ = false;
  BufferRing buffers_;
  std::size_t dry_receives_ = 0;
  // The connections whose last answer goes out in this turn's pass; kept so that a turn
  // does not allocate. A held connection is not Finished() until the pass.
  std::vector<UringConnection*> last_answers_;

  std::unique_ptr<UringAcceptor> acceptor_;
  // Last, so the connections still open at the end give their buffers back to the pool and
  // the input memory while they still exist; the ring is gone by then (see the destructor).
  Core core_;
};

}  // namespace chirp::server

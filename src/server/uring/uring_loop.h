// One event loop of the io_uring back end: a ring run by a single thread, the buffers its
// receives share, and the loop core (loop_core.h) that keeps its connections, their recycled
// request state and buffers, the streams, the shed connections to tell and the end of
// serving, and runs its turns. A turn hands all the operations the last one queued (its
// sends, receives armed again, closes) to the kernel together with the wait for the next
// completions, in one io_uring_enter, the standard-output lines held so far going out just
// before in one write; then it handles every completion that has arrived. Touched only from
// its own thread, so none of it is locked.
#pragma once

#include <liburing.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

// Stream receives armed per turn. One receive may take dozens of buffers in a single pass
// over a socket that holds much, so a few use the ring up; the bound keeps the rest from
// failing in the same pass, each failure a completion of its own. Armed again at once, all
// of them would meet the same empty ring turn after turn, their failures would fill the
// completion queue, and a new client's request would wait behind them.
inline constexpr std::size_t kStreamReceivesPerTurn = BufferRing::kCount / 4;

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

  // What the loop shares with the other back end: its connections reach it through this.
  Core& core() { return core_; }

  // Accepts connections from the listening socket for this loop until `end` says serving
  // has ended; a failure that ends serving is passed to `end`. Null: it queues the
  // entries, which fail, if at all, once the loop runs.
  base::ErrorPtr AcceptFrom(int listener, AcceptBackoff& backoff, ServingEnd& end);
  // Runs turns until serving ends.
  void Run();
  // One turn that does not wait: submits what is queued and handles what has completed.
  // Returns the number of completions and stream turns handled.
  std::size_t Poll();

  // Serves a connected stream socket until it closes; the loop owns the socket from here on.
  void Open(int fd, const web::Peer& peer) { core_.Open(*this, fd, peer); }
  std::size_t OpenConnections() const { return core_.OpenConnections(); }
  // Receives that found the buffer ring empty; for tests, which must know that they made
  // the ring run dry.
  std::size_t DryReceives() const { return dry_receives_; }
  void CountDryReceive() { ++dry_receives_; }
  // Holds the answer after which a connection ends for the turn's send pass.
  void HoldLast(UringConnection& connection) { last_answers_.push_back(&connection); }

  // A submission entry for the next turn (the queue is handed over early when it is full).
  io_uring_sqe* Entry();
  // Marks a prepared entry as one whose success needs no answer; a failure is passed over.
  static void Quiet(io_uring_sqe* sqe);
  BufferRing& Buffers() { return buffers_; }

 private:
  friend Core;
  explicit UringLoop(const web::HttpService& service) : core_(service) {}
  int Setup();
  // Lets the calling thread submit; the ring takes no other submitter after it. False, with
  // serving ended with the error, when the kernel would not.
  bool Enable();

  // The loop core's turn (loop_core.h): how this back end submits, waits and receives.
  static constexpr std::size_t kStreamPassBudget = kStreamReceivesPerTurn;
  // Hands the queued operations over and waits for the first completion, at most `limit`.
  bool SubmitAndWait(std::optional<std::chrono::nanoseconds> limit);
  // No limit of its own (uring_loop.cpp says why it gathers nothing).
  static std::optional<std::chrono::nanoseconds> WaitLimit() { return std::nullopt; }
  template <class Settle>
  std::size_t Dispatch(Settle& settle) {
    std::size_t handled = 0;
    unsigned head;
    io_uring_cqe* cqe;
    // Handling a completion may hand the submission queue over when it is full, which can
    // post further completions: the loop takes those too before it advances.
    io_uring_for_each_cqe(&ring_, head, cqe) {
      if (UringConnection* connection = Handle(*cqe)) settle(*connection);
      ++handled;
    }
    io_uring_cq_advance(&ring_, static_cast<unsigned>(handled));
    return handled;
  }
  // Every buffer is back in the ring by the pass: a stream arms a receive.
  static std::size_t ServeStream(UringConnection& connection) {
    connection.ReceiveQueued();
    return 1;
  }
  // The sends go with the next turn's submission, inside its hand-over, but for the answers
  // after which connections end: those go out in the core's send pass, each with its end
  // (UringConnection::SendLast). One that sent only part is held again, for the next pass.
  bool HasQueuedSends() const { return !last_answers_.empty(); }
  template <class Settle>
  std::size_t SendPass(Settle& settle) {
    sending_.swap(last_answers_);
    for (UringConnection* connection : sending_) {
      connection->SendLast();
      settle(*connection);
    }
    const std::size_t sent = sending_.size();
    sending_.clear();
    return sent;
  }
  // The connection a receive or a send was for, for the core to settle; null otherwise.
  UringConnection* Handle(const io_uring_cqe& cqe);

  io_uring ring_{};
  bool ring_ready_ = false;
  bool enabled_ = false;
  BufferRing buffers_;
  std::size_t dry_receives_ = 0;
  // The connections whose last answer goes out in the turn's send pass, and those of the
  // pass under way; kept so that a turn does not allocate. A held connection is not
  // Finished() until its pass.
  std::vector<UringConnection*> last_answers_;
  std::vector<UringConnection*> sending_;

  std::unique_ptr<UringAcceptor> acceptor_;
  // Last, so the connections still open at the end give their buffers back to the pool and
  // the input memory while they still exist; the ring is gone by then (see the destructor).
  Core core_;
};

}  // namespace chirp::server

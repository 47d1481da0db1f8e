// The HTTP side of one connection, apart from how its bytes move: the unparsed input, the
// request being read, the answers not yet sent, and the connection's lifecycle. It does no
// I/O: its driver, a connection of one back end, reports what happened on the socket (bytes
// received, the client's end, bytes sent, a failure) and gets back what to do next. An idle
// exchange holds no buffer and no request state.
//
// The lifecycle is a phase and a reason for closing (Phase and CloseReason, below), and what
// each phase tells the driver:
//
//   phase           what the exchange does              tells     leaves for
//   kReading        parses what comes and answers it    kRead     kSending: it wrote answers
//                                                                 kDraining or kClosed: nothing is
//                                                                   left to answer and the
//                                                                   connection closes (a reason,
//                                                                   or the client's end)
//                                                                 kClosed: the socket failed
//   kSending        waits for the send of its answers;  kSend,    kReading, and on from there at
//                   what comes waits unparsed           kWait       once: all of them went
//                                                                 kClosedMidSend: the socket failed
//                                                                 kClosed: the send failed
//   kDraining       the sending side is shut: drops     kDrain,   kClosed: the client's end, the
//                   what comes                          kRead       rest of a declared body, the
//                                                                   discard limit, or a failure
//   kClosedMidSend  nothing; the send under way still   kClose    kClosed: the send is reported
//                   reads the answers
//   kClosed         holds nothing                       kClose    -
//
// The reason is kNone until an answer says the connection closes; that answer's reason stays
// (kShedAfterSend turns into kShed once its 503 is written), and nothing is parsed after it.
// Any reason goes with any phase but kDraining, which never has kNone, and kShedAfterSend,
// found only in kSending (or once closed). Beside them the exchange keeps three facts that
// neither decides (see the members): the socket may hold more than was read, the client has
// ended its side (never so in kDraining), and a shed its driver has yet to be told of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/http1/input_memory.h"
#include "server/http1/request_pool.h"
#include "web/peer.h"

namespace chirp::server {

// Unread request bodies up to this size are read and dropped to keep the connection. A
// larger one is answered at once and the connection closes, after at most this much more
// input has been read and dropped: closing with input unread would reset the connection and
// could destroy the answer before the client reads it, and a proxy still sending the body
// would lose it.
inline constexpr std::size_t kBodyDiscardLimit = 16 * 1024 * 1024;

// What the driver of an exchange does next.
struct Next {
  enum class Action : std::uint8_t {
    kRead,   // receive into ReadRoom (or hand over bytes received elsewhere) and report it
    kSend,   // send `bytes` and report how many went
    kDrain,  // shut the sending side, then read as for kRead: what comes is dropped until the
           // client ends its side or the exchange says close
    kClose,  // close the socket; the exchange has given its buffers back
    kWait,   // a send is under way: wait for its report, and stop receiving meanwhile
  };
  Action action;
  std::string_view bytes = {};  // for kSend
  // For kSend: the connection ends after these answers (it closes or drains once they are
  // out), so a driver that batches its sends may hand these over at once instead, and its
  // end right after them.
  bool ends_connection = false;
};

class Exchange {
 public:
  // Its request state and buffers come from the loop's `pool`, its grown input from the
  // loop's `memory`.
  // Until it first holds an input buffer, and whenever it holds none again, it is counted as
  // holding its next request's room (RequestPool::kRequestCost).
  Exchange(RequestPool& pool, InputMemory& memory, const web::Peer& peer) : pool_(pool), memory_(memory), peer_(peer) {
    pool_.Reserve();
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    CheckLifecycle();
    if (memory_.HasShed()) memory_.Forget(*this);
    ReleaseAll();
    pool_.Unreserve();
  }

  // Room to receive into, grown when the unparsed bytes fill it.
  std::span<char> ReadRoom();
  // `n` bytes were received into ReadRoom (0: the socket had none after all).
  // `may_hold_more`: the receive filled its room, so the socket may hold more than was
  // read; the answer to a client that asked to close then waits for the rest.
  Next OnReceived(std::size_t n, bool may_hold_more);
  // Bytes received into a buffer of the driver's: copied in, or only counted when draining.
  Next OnReceived(std::string_view bytes, bool may_hold_more);
  // The client ended its side: what it sent is answered, then the connection closes.
  Next OnPeerEnded();
  // `n` more bytes of the last kSend went out: the rest to send, or what comes once all of
  // it went.
  Next OnSent(std::size_t n) {
    CheckLifecycle();
    sent_ += static_cast<std::uint32_t>(n);
    return SendPending();
  }
  // The driver sends now what it held back of the last kSend (for its loop's send pass, or
  // until the socket had room): the rest to send, or what comes if all of it went.
  Next SendPending();
  // A send failed: the connection closes.
  Next OnSendFailed();
  // The socket failed otherwise: the connection closes. A send under way keeps the
  // answers it reads until it is reported or the exchange ends.
  Next OnFailure();
  // Readiness says the socket holds input that was not read yet (while a send waits).
  void OnInputReady() {
    CheckLifecycle();
    may_hold_more_ = true;
  }
  // Waiting for a request with no input held and no request begun.
  bool Idle() const { return phase_ == Phase::kReading && slot_ == nullptr && !HasUnparsedInput(); }
  // What the exchange waits for now, for a driver that must arm its receive again or was
  // told of nothing since its last step: kRead, kWait while a send is under way, or kClose
  // once the connection is closed.
  Next WaitsFor() const;

  // The loop's input memory had this exchange shed while another was at work (the memory for
  // input ran out and this one held the most) and queued it for its loop: its driver calls
  // OnShed next, which sends the 503 that closes the connection.
  bool ShedWaiting() const { return shed_waiting_; }
  Next OnShed();
  // Called by the input memory when it sheds this exchange for room: gives back the input and
  // the request being read at once, and answers 503 with the connection closing (after the
  // answers already on their way).
  void Shed();
  // Called by the input memory when it closes this exchange for room, as the one holding the
  // most unsent answers: every buffer goes back (the output once a send under way is
  // reported), and its driver, told as of a shed, closes the connection.
  void CloseForRoom() {
    Closed();
    reason_ = CloseReason::kShed;
    shed_waiting_ = true;
  }

 private:
  // Where the exchange is in its lifecycle; the table above gives the ways between.
  enum class Phase : std::uint8_t {
    kReading,        // no send under way: what comes is parsed and answered
    kSending,        // the answers were handed out in a kSend not yet fully reported: nothing
                     // may be appended to them, so what comes waits unparsed
    kDraining,       // the answers are out and the sending side shut: what comes is dropped
    kClosedMidSend,  // closed while a send was under way, which still reads the answers:
                     // they go back once it is reported, the input and request went at once
    kClosed,         // every buffer given back
  };
  // Why the connection closes once the answers now written are out. Set by the answer that
  // says so; all but kNone stop the parsing. The client's end is not among them: it may come
  // before or after such an answer, and what the client sent before it is still answered.
  enum class CloseReason : std::uint8_t {
    kNone,         // the connection is kept for the next request
    kClientAsked,  // the request asked to close (Connection: close, or HTTP/1.0 without
                   // keep-alive): it may close without draining (see Linger)
    kServerCloses, // the server ends the connection after the answer: the request's body is
                   // not read (larger than the discard limit, or the client waits for
                   // 100-continue), or it is HTTP/1.0 with a transfer coding, whose framing is
                   // suspect
    kRefused,      // the request was refused
    kFailure,      // the service failed on the request, which is not answered
    kShed,         // shed: the 503 is written
    kShedAfterSend,  // shed during a send: the 503 is written once the send is reported
    kOutOfMemory,  // memory the request needed could not be had: the constant 503 is written
  };

  // The pairs of phase, reason and facts the table above allows, and what each phase holds;
  // checked as each call from the driver begins, in the builds that check invariants.
  void CheckLifecycle() const;

  // Parses and answers what the input holds, appending the answers to the output. No
  // request is started once a buffer's worth of input has been taken: a client that sends
  // faster than it reads gets its answers a part at a time, and their access lines run no
  // further ahead of the answers sent than one part.
  Next Answer();
  void HandleInput(std::size_t budget);
  // The output is out: close as the answers said, or wait for the next request.
  Next AfterOutput();
  Next Linger();
  Next Drained(std::size_t n);
  Next Closed();
  InputBuffer& Input();
  // Grows the input; false when that shed this exchange, whose input is then gone.
  bool GrowInput() {
    return memory_.Grow(*input_, *this, [](Exchange& shed) { shed.Shed(); });
  }
  bool HasUnparsedInput() const { return input_ != nullptr && !input_->empty(); }
  bool HasOutput() const { return output_ != nullptr && !output_->empty(); }
  bool IsClosed() const { return phase_ == Phase::kClosedMidSend || phase_ == Phase::kClosed; }
  bool SendUnderWay() const { return phase_ == Phase::kSending || phase_ == Phase::kClosedMidSend; }
  // Nothing more is parsed: an answer said the connection closes.
  bool StopsParsing() const { return reason_ != CloseReason::kNone; }
  // The connection closes once the answers are out.
  bool ClosesAfterOutput() const { return reason_ != CloseReason::kNone || peer_ended_; }

  // Works through the current request; false when it needs more input.
  bool AdvanceRequest();

  // The answers (exchange_answers.cpp): each appends one to the output.
  void AnswerWithService(bool force_close);
  void AnswerOptionsAsterisk();
  void Refuse(int status, std::string_view detail, CloseReason reason);
  // The 503 of a shed exchange, which closes the connection.
  void AnswerShed();
  // Memory the exchange needed could not be had: it gives back what it holds and answers a
  // 503 that needs none (AnswerOutOfMemory), after the answers on their way if a send is under
  // way, and the connection closes.
  void OnOutOfMemory();
  void AnswerOutOfMemory();
  // Room to receive into that drops what comes, for an exchange with no buffer to keep it.
  static std::span<char> DropRoom();
  std::string& OutputForAnswer();

  // Gives back the input buffer when it holds nothing and no request is being read.
  void ReleaseIdleState();
  // Gives back the request state and both buffers.
  void ReleaseAll();
  // Here, so that the answers, which live apart, give back the request state as cheaply.
  void ReleaseInput() {
    // A grown buffer gives its block back to the input memory first; one that cannot have a
    // standard block again goes whole.
    if (input_ != nullptr && input_->Capacity() != InputBuffer::kStandardCapacity && !memory_.Shrink(*input_)) {
      pool_.Discard(input_);
    } else {
      pool_.Release(input_);
    }
    if (input_ != nullptr) pool_.Reserve();
    input_ = nullptr;
  }
  void ReleaseSlot() {
    pool_.Release(slot_);
    slot_ = nullptr;
  }
  void ReleaseOutput() {
    if (output_constant_) {
      output_ = nullptr;
      output_constant_ = false;
      return;
    }
    if (output_held_ && output_->size() >= kHeldOutputBound) memory_.ReleasesOutput(*this);
    pool_.Release(output_, output_held_);
    output_ = nullptr;
    output_held_ = false;
  }
  // The output is handed out to be sent: the pool counts its memory until it comes back.
  // Nothing is appended to it meanwhile, so it is counted once, as it is now.
  void HoldOutput() {
    if (output_held_ || output_constant_) return;
    pool_.Hold(*output_);
    output_held_ = true;
    if (output_->size() >= kHeldOutputBound) memory_.HoldsOutput(*this, output_->capacity());
  }

  RequestPool& pool_;
  InputMemory& memory_;
  web::Peer peer_;
  InputBuffer* input_ = nullptr;
  RequestSlot* slot_ = nullptr;
  std::string* output_ = nullptr;
  std::uint32_t sent_ = 0;      // of the output, while its send is under way
  // Bytes still dropped while draining before the connection closes: the rest of a declared
  // body, at most the discard limit.
  std::uint32_t drain_left_ = kBodyDiscardLimit;
  Phase phase_ = Phase::kReading;
  CloseReason reason_ = CloseReason::kNone;
  // Three facts beside the phase and the reason, which neither decides:
  // The last receive filled its room (or readiness said more came while a send was under
  // way), so the socket may hold input not read yet: a fact about the socket, not the
  // exchange, which decides whether a client that asked to close is drained.
  bool may_hold_more_ = false;
  // The client has ended its sending side: nothing comes after what was received, so the
  // connection closes without draining once what came is answered. It comes in kReading or
  // kSending, under any reason or none.
  bool peer_ended_ = false;
  // Shed while another exchange was at work, and its driver not told yet (ShedWaiting): a
  // notice for the driver, set from outside, cleared when the driver calls OnShed or the 503
  // is handed out. Set only with reason kShed or kShedAfterSend.
  bool shed_waiting_ = false;
  // The output was handed out to be sent, and the pool counts it (HoldOutput).
  bool output_held_ = false;
  // The output is the constant answer of AnswerOutOfMemory, no buffer of the pool's.
  bool output_constant_ = false;
};

}  // namespace chirp::server

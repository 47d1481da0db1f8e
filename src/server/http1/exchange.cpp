#include "server/http1/exchange.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/invariant.h"
#include "base/text.h"
#include "server/http1/request_reader.h"

namespace chirp::server {

namespace {

bool ExpectsContinue(const web::Request& request) {
  return base::EqualsIgnoreCase(request.Header("Expect"), "100-continue");
}

}  // namespace

void Exchange::CheckLifecycle() const {
  CHIRP_INVARIANT(phase_ != Phase::kDraining || reason_ != CloseReason::kNone, "a draining exchange has a reason to close");
  CHIRP_INVARIANT(reason_ != CloseReason::kShedAfterSend || phase_ == Phase::kSending || IsClosed(),
                  "a shed waits for the end of a send only while one is under way");
  CHIRP_INVARIANT(!shed_waiting_ || reason_ == CloseReason::kShed || reason_ == CloseReason::kShedAfterSend,
                  "an exchange waiting to be told of its shed was shed");
  CHIRP_INVARIANT(!peer_ended_ || phase_ != Phase::kDraining, "a draining exchange has not seen the client's end");
  CHIRP_INVARIANT(!SendUnderWay() || output_ != nullptr, "a send under way reads the output");
  CHIRP_INVARIANT(!IsClosed() || (input_ == nullptr && slot_ == nullptr), "a closed exchange holds no input or request");
  CHIRP_INVARIANT(phase_ != Phase::kClosed || output_ == nullptr, "a closed exchange holds nothing");
}

InputBuffer& Exchange::Input() {
  if (input_ == nullptr) {
    input_ = pool_.AcquireInput();
    // Its room is the buffer itself now.
    pool_.Unreserve();
  }
  return *input_;
}


std::span<char> Exchange::ReadRoom() {
  CheckLifecycle();
  try {
    if (phase_ == Phase::kDraining) Input().Consume(Input().Readable().size());
    // Shed, the exchange reads on into a standard buffer: what comes is dropped once the 503
    // is out.
    if (Input().Writable() == 0 && !StopsParsing()) GrowInput();
    InputBuffer& input = Input();
    if (input.Writable() == 0) input.Consume(input.Readable().size());
    const std::size_t room = input.Writable();
    return {input.WritePointer(), room};
  } catch (const std::bad_alloc&) {
    OnOutOfMemory();
    // What comes is dropped: the exchange answers nothing more.
    return DropRoom();
  }
}

Next Exchange::OnReceived(std::size_t n, bool may_hold_more) {
  CheckLifecycle();
  if (phase_ == Phase::kDraining) {
    if (!may_hold_more) ReleaseInput();
    return Drained(n);
  }
  if (IsClosed()) return Closed();
  // Received into the room to drop, with no buffer to keep it in.
  if (input_ != nullptr) input_->Commit(n);
  may_hold_more_ = may_hold_more;
  if (phase_ == Phase::kSending) return {Next::Action::kWait};
  return Answer();
}

Next Exchange::OnReceived(std::string_view bytes, bool may_hold_more) {
  CheckLifecycle();
  if (phase_ == Phase::kDraining) return Drained(bytes.size());
  if (IsClosed()) return Closed();
  try {
    for (std::size_t taken = 0; taken < bytes.size();) {
      if (Input().Writable() == 0) {
        // Input after a refusal is not parsed, so it need not be kept either.
        if (StopsParsing() || !GrowInput()) break;
      }
      InputBuffer& input = Input();
      const std::size_t n = std::min(input.Writable(), bytes.size() - taken);
      std::memcpy(input.WritePointer(), bytes.data() + taken, n);
      input.Commit(n);
      taken += n;
    }
  } catch (const std::bad_alloc&) {
    OnOutOfMemory();
  }
  may_hold_more_ = may_hold_more;
  // The answers before these bytes are still going out: they are answered after them.
  if (phase_ == Phase::kSending) return {Next::Action::kWait};
  return Answer();
}

std::span<char> Exchange::DropRoom() {
  thread_local char room[4096];
  return {room, sizeof room};
}

void Exchange::OnOutOfMemory() {
  ReleaseSlot();
  ReleaseInput();
  // Draining drops what comes, and a closing answer is on its way already.
  if (phase_ == Phase::kDraining || StopsParsing()) return;
  if (SendUnderWay()) {
    // The 503 waits for the answers on their way, as a shed's does.
    reason_ = CloseReason::kShedAfterSend;
    return;
  }
  AnswerOutOfMemory();
}

Next Exchange::OnPeerEnded() {
  CheckLifecycle();
  if (phase_ != Phase::kReading && phase_ != Phase::kSending) return Closed();
  peer_ended_ = true;
  if (phase_ == Phase::kSending) return {Next::Action::kWait};
  return Answer();
}

Next Exchange::SendPending() {
  CheckLifecycle();
  if (IsClosed()) {
    phase_ = Phase::kClosed;  // the send reads the answers no more
    return Closed();
  }
  CHIRP_INVARIANT(phase_ == Phase::kSending && output_ != nullptr, "output is present before a send pass");
  if (sent_ < output_->size()) return {Next::Action::kSend, std::string_view(*output_).substr(sent_), ClosesAfterOutput()};
  phase_ = Phase::kReading;
  sent_ = 0;
  ReleaseOutput();
  if (reason_ == CloseReason::kShedAfterSend) {
    AnswerShed();
    return Answer();
  }
  // Bytes that arrived while the answers went out may hold complete requests, and come
  // before the client's end if that arrived too.
  if (HasUnparsedInput()) return Answer();
  return AfterOutput();
}

Next Exchange::OnSendFailed() {
  CheckLifecycle();
  phase_ = Phase::kClosed;  // the send reads the answers no more
  return Closed();
}

Next Exchange::OnFailure() {
  CheckLifecycle();
  return Closed();
}

Next Exchange::WaitsFor() const {
  CheckLifecycle();
  if (IsClosed()) return {Next::Action::kClose};
  if (phase_ == Phase::kSending) return {Next::Action::kWait};
  return {Next::Action::kRead};
}

Next Exchange::OnShed() {
  CheckLifecycle();
  shed_waiting_ = false;
  if (IsClosed()) return Closed();
  if (phase_ == Phase::kSending) return {Next::Action::kWait};
  return Answer();
}

void Exchange::Shed() {
  CheckLifecycle();
  ReleaseInput();
  ReleaseSlot();
  // An answer that closes the connection is on its way already: it stays the last answer.
  if (StopsParsing()) return;
  shed_waiting_ = true;
  // The output may be on its way already: the 503 cannot be appended to it meanwhile.
  if (SendUnderWay()) {
    reason_ = CloseReason::kShedAfterSend;
  } else {
    AnswerShed();
  }
}

Next Exchange::Answer() {
  // As much at a time as one receive into a standard buffer brings.
  try {
    HandleInput(InputBuffer::kStandardCapacity);
  } catch (const std::bad_alloc&) {
    OnOutOfMemory();
  }
  if (HasOutput()) {
    shed_waiting_ = false;
    // The input goes back to the loop now if it is used up: a loop may have hundreds of
    // sends under way, which need their output and nothing else.
    ReleaseIdleState();
    HoldOutput();
    phase_ = Phase::kSending;
    sent_ = 0;
    return {Next::Action::kSend, *output_, ClosesAfterOutput()};
  }
  return AfterOutput();
}

Next Exchange::AfterOutput() {
  if (ClosesAfterOutput()) return Linger();
  ReleaseIdleState();
  return {Next::Action::kRead};
}

Next Exchange::Linger() {
  // Closing with unread input would reset the connection and could destroy the answer in
  // flight, so the sending side is shut first and what the client still sends is read and
  // dropped until it ends its side, the rest of a declared body has come, or the discard
  // limit has been read. Nothing is unread when the client has ended its side, nor when it
  // asked to close and sent nothing after its request (the last receive did not fill its
  // room): then the connection closes at once.
  if (peer_ended_ || (reason_ == CloseReason::kClientAsked && !may_hold_more_ && !HasUnparsedInput())) return Closed();
  if (HasUnparsedInput()) {
    const std::size_t unparsed = input_->Readable().size();
    if (unparsed >= drain_left_) return Closed();
    drain_left_ -= static_cast<std::uint32_t>(unparsed);
  }
  ReleaseSlot();
  ReleaseInput();
  phase_ = Phase::kDraining;
  return {Next::Action::kDrain};
}

Next Exchange::Drained(std::size_t n) {
  if (n >= drain_left_) return Closed();
  drain_left_ -= static_cast<std::uint32_t>(n);
  return {Next::Action::kRead};
}

Next Exchange::Closed() {
  ReleaseInput();
  ReleaseSlot();
  // A send under way still reads the output; it goes back when the send is reported.
  if (SendUnderWay()) {
    phase_ = Phase::kClosedMidSend;
  } else {
    phase_ = Phase::kClosed;
    ReleaseOutput();
  }
  return {Next::Action::kClose};
}

void Exchange::HandleInput(std::size_t budget) {
  const std::size_t unparsed = input_ == nullptr ? 0 : input_->Readable().size();
  while (!StopsParsing()) {
    if (slot_ == nullptr) {
      if (input_ == nullptr || input_->empty()) return;
      if (unparsed - input_->Readable().size() >= budget) return;
      if (HasOutput() && output_->size() >= kHeldOutputBound) return;
      slot_ = pool_.AcquireSlot();
      slot_->reader.emplace(slot_->arena, slot_->request, &peer_);
    }
    if (!AdvanceRequest()) return;
  }
}

bool Exchange::AdvanceRequest() {
  RequestReader& reader = *slot_->reader;
  while (true) {
    const RequestReader::Step step = reader.Read(*input_);
    switch (step) {
      case RequestReader::Step::kRefuse:
        Refuse(reader.Refused().status, reader.Refused().detail, CloseReason::kRefused);
        return false;
      case RequestReader::Step::kHeadReady: {
        // A body too large to read and drop, or one the client waits to be asked for, is
        // not read: the answer goes out at once and the connection closes.
        auto length = reader.content_length();
        if ((length && *length > kBodyDiscardLimit) || ExpectsContinue(slot_->request)) {
          if (length) drain_left_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(*length, kBodyDiscardLimit));
          AnswerWithService(true);
          return false;
        }
        continue;
      }
      case RequestReader::Step::kNeedMore:
      case RequestReader::Step::kDone:
        break;
    }
    if (reader.BodyReceived() > kBodyDiscardLimit) {
      AnswerWithService(true);
      return false;
    }
    if (step == RequestReader::Step::kNeedMore) return false;
    if (reader.OptionsAsterisk()) {
      AnswerOptionsAsterisk();
    } else {
      AnswerWithService(false);
    }
    return true;
  }
}

void Exchange::ReleaseIdleState() {
  if (input_ != nullptr && input_->empty() && slot_ == nullptr) ReleaseInput();
}

void Exchange::ReleaseAll() {
  ReleaseInput();
  ReleaseSlot();
  ReleaseOutput();
}

}  // namespace chirp::server

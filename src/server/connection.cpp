#include "server/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "console/diagnostics.h"
#include "server/event_loop.h"

namespace chirp::server {

namespace asio = boost::asio;

namespace {

bool ExpectsContinue(const web::Request& request) {
  return web::EqualsIgnoreCase(request.Header("Expect"), "100-continue");
}

}  // namespace

web::Peer PeerOf(const asio::ip::tcp::endpoint& endpoint) {
  web::Peer peer;
  peer.port = endpoint.port();
  asio::ip::address address = endpoint.address();
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    peer.address = web::IpAddress::FromIpv4(b[0], b[1], b[2], b[3]);
  } else {
    asio::ip::address_v6 v6 = address.to_v6();
    // IpAddress keeps IPv4 in the mapped form already, so a mapped peer is its IPv4 self.
    peer.address = web::IpAddress(v6.to_bytes(), false);
    peer.zone = static_cast<std::uint32_t>(v6.scope_id());
  }
  return peer;
}

Connection::Connection(EventLoop& loop, int fd, const asio::ip::tcp::endpoint& peer)
    : loop_(loop), fd_(fd), peer_(PeerOf(peer)) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
  loop_.Release(input_);
  loop_.Release(slot_);
  loop_.Release(output_);
}

bool Connection::Start() {
  if (loop_.Ready().Watch(fd_, *this) == 0) return true;
  Close();
  return false;
}

void Connection::OnReady(std::uint32_t events) {
  constexpr std::uint32_t kInput = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  constexpr std::uint32_t kRoom = EPOLLOUT | EPOLLHUP | EPOLLERR;
  if (events & kInput) readable_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hung_up_ = true;
  switch (phase_) {
    case Phase::kReading:
      if (readable_) Serve();
      break;
    case Phase::kWriting:
      if (events & kRoom) ContinueFlush();
      break;
    case Phase::kLingering:
      if (readable_) LingerRead();
      break;
  }
  if (Closed()) loop_.Forget(*this);  // destroys this connection
}

void Connection::Serve() {
  while (true) {
    switch (ReadAndAnswer()) {
      case Next::kContinue:
        continue;
      case Next::kWait:
        ReleaseIdleState();
        phase_ = Phase::kReading;
        return;
      case Next::kStop:
        return;
    }
  }
}

Connection::Next Connection::ReadAndAnswer() {
  if (input_ == nullptr) input_ = loop_.AcquireInput();
  if (input_->Writable() == 0) input_->Grow();
  const std::size_t room = input_->Writable();
  ssize_t got;
  do {
    got = ::recv(fd_, input_->WritePointer(), room, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    readable_ = false;
    return Next::kWait;
  }
  if (got < 0) {
    Close();
    return Next::kStop;
  }
  const std::size_t n = static_cast<std::size_t>(got);
  if (n == 0) {
    // The client closed its side: answer what it sent in full, then close.
    peer_closed_ = true;
    close_after_output_ = true;
  }
  // Each loop is run by one thread, so a short read means the socket was drained and
  // the next arrival will be reported; but a read stops short of the client's end, which
  // was reported already, so after a hang-up the socket is read until it says so.
  if (n < room && !hung_up_) readable_ = false;
  input_->Commit(n);
  HandleInput();
  Next flushed = Flush();
  if (flushed != Next::kContinue) return flushed;
  if (close_after_output_) {
    Linger();
    return Next::kStop;
  }
  return readable_ ? Next::kContinue : Next::kWait;
}

void Connection::HandleInput() {
  while (!stop_parsing_) {
    if (slot_ == nullptr) {
      if (input_->empty()) return;
      slot_ = loop_.AcquireSlot();
      slot_->reader.emplace(slot_->arena, slot_->request, &peer_);
    }
    if (!AdvanceRequest()) return;
  }
}

bool Connection::AdvanceRequest() {
  RequestReader& reader = *slot_->reader;
  while (true) {
    const RequestReader::Step step = reader.Read(*input_);
    switch (step) {
      case RequestReader::Step::kRefuse:
        Refuse(reader.Refused().status, reader.Refused().detail);
        return false;
      case RequestReader::Step::kHeadReady: {
        // A body too large to read and drop, or one the client waits to be asked for, is
        // not read: the answer goes out at once and the connection closes.
        auto length = reader.content_length();
        if ((length && *length > kBodyDiscardLimit) || ExpectsContinue(slot_->request)) {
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

void Connection::AnswerWithService(bool force_close) {
  if (output_ == nullptr) output_ = loop_.AcquireOutput();
  RequestSlot& slot = *slot_;
  web::Request& request = slot.request;
  const bool will_close = force_close || request.wants_close;
  const std::size_t mark = output_->size();
  slot.answer.Reset(*output_, request.version_minor, request.method == "HEAD");
  // Dispatch raises nothing by design; should a failure escape it all the same, this
  // connection ends and the others go on.
  std::string failure;
  try {
    loop_.Service().Dispatch(slot.context, slot.answer, request);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    output_->resize(mark);
    console::WriteDiagnostic("http: failure serving " + peer_.Text() + ": " + failure);
    close_after_output_ = stop_parsing_ = true;
    ReleaseSlot();
    return;
  }
  if (request.raw_query.find(';') != std::string_view::npos) {
    console::WriteDiagnostic(
        "http: the query holds \";\", which is not a query separator; parts of the query may be dropped when it "
        "is parsed");
  }
  slot.answer.Finish(will_close, !will_close && request.version_minor == 0);
  if (will_close) close_after_output_ = stop_parsing_ = true;
  client_closes_ = request.wants_close && !force_close && !slot.reader->ServerCloses();
  ReleaseSlot();
}

void Connection::AnswerOptionsAsterisk() {
  if (output_ == nullptr) output_ = loop_.AcquireOutput();
  web::Request& request = slot_->request;
  slot_->answer.Reset(*output_, request.version_minor, false);
  slot_->answer.SendHeader(200);
  slot_->answer.Finish(request.wants_close, !request.wants_close && request.version_minor == 0);
  if (request.wants_close) close_after_output_ = stop_parsing_ = true;
  client_closes_ = request.wants_close && !slot_->reader->ServerCloses();
  ReleaseSlot();
}

void Connection::Refuse(int status, std::string_view detail) {
  if (output_ == nullptr) output_ = loop_.AcquireOutput();
  FrameRefusal(slot_->answer, *output_, status, detail);
  close_after_output_ = stop_parsing_ = true;
  ReleaseSlot();
}

void Connection::ReleaseSlot() {
  loop_.Release(slot_);
  slot_ = nullptr;
}

Connection::Next Connection::Flush() {
  if (output_ == nullptr || output_->empty()) return Next::kContinue;
  written_ = 0;
  ContinueFlush();
  return output_ == nullptr && !Closed() ? Next::kContinue : Next::kStop;
}

// Sends what is left of the output. Done, the output goes back to the loop; without room,
// the connection waits for it; on a failure, it closes.
void Connection::ContinueFlush() {
  while (written_ < output_->size()) {
    ssize_t n = ::send(fd_, output_->data() + written_, output_->size() - written_, MSG_NOSIGNAL);
    if (n >= 0) {
      written_ += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      phase_ = Phase::kWriting;
      return;
    }
    Close();
    return;
  }
  loop_.Release(output_);
  output_ = nullptr;
  if (phase_ == Phase::kWriting) {
    phase_ = Phase::kReading;
    OnFlushed();
  }
}

// The output that waited for room has gone out.
void Connection::OnFlushed() {
  if (close_after_output_) return Linger();
  // Input left over from before the write may hold complete requests.
  if (input_ != nullptr && !input_->empty()) {
    HandleInput();
    if (Flush() != Next::kContinue) return;
    if (close_after_output_) return Linger();
  }
  if (readable_) return Serve();
  ReleaseIdleState();
}

void Connection::Linger() {
  // Closing with unread input would reset the connection and could destroy the answer
  // in flight, so the sending side is shut first and what the client still sends is read
  // and dropped, up to the discard limit. Nothing is unread when the client has ended its
  // side, nor when it asked to close and sent nothing after its request (the socket was
  // drained by a short read): then the connection closes at once.
  const bool nothing_unread = input_ == nullptr || input_->empty();
  if (peer_closed_ || (client_closes_ && !readable_ && nothing_unread)) return Close();
  ::shutdown(fd_, SHUT_WR);
  ReleaseSlot();
  phase_ = Phase::kLingering;
  if (readable_) LingerRead();
}

void Connection::LingerRead() {
  if (input_ == nullptr) input_ = loop_.AcquireInput();
  while (true) {
    input_->Consume(input_->Readable().size());
    ssize_t n = ::recv(fd_, input_->WritePointer(), input_->Writable(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return Close();
    lingered_ += static_cast<std::size_t>(n);
    if (lingered_ > kBodyDiscardLimit) return Close();
  }
  readable_ = false;
  loop_.Release(input_);
  input_ = nullptr;
}

void Connection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  loop_.Release(input_);
  input_ = nullptr;
  ReleaseSlot();
  loop_.Release(output_);
  output_ = nullptr;
}

void Connection::ReleaseIdleState() {
  if (input_ != nullptr && input_->empty() && slot_ == nullptr) {
    loop_.Release(input_);
    input_ = nullptr;
  }
}

}  // namespace chirp::server

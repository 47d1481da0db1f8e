// A back end for the loop core without sockets or a kernel, to drive the core through its
// turns and see its rules kept: its connections are drivers of real exchanges, fed scripted
// input, and every hand-over of answer bytes is written down with the access lines standard
// output held at that moment.
//
// It stands for both real back ends at once, in the parts the core leaves to them: input is
// read a unit at a time, and a connection with more than a unit waiting is a stream,
// marked (StreamMark) and queued for the core's pass, fresh when its exchange is idle; a
// receive may find no buffer (kDry) and queue the connection without reading. Answers are
// handed over with the next turn's submission (as on io_uring) or in the core's send pass
// (as on epoll), as the test chooses, and the answers after which a connection ends are
// handed over at once, inside the core's HandOver, as io_uring does. The "kernel" takes what
// it is handed whole and reports it in the next turn's batch, unless the test holds the
// connection's reports back.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/intrusive/list_hook.hpp>
#include <boost/intrusive/parent_from_member.hpp>

#include "console/stream.h"
#include "server/connection_set.h"
#include "server/http1/exchange.h"
#include "server/loop_core.h"
#include "server/stream_mark.h"
#include "support/fakes.h"
#include "web/http_service.h"
#include "web/peer.h"

namespace chirp::testing {

class FakeBack;

class FakeConnection final : public server::ConnectionSetHook {
 public:
  using Hook = boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

  FakeConnection(FakeBack& back, int id, const web::Peer& peer);
  ~FakeConnection();
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;
  static FakeConnection& Of(server::Exchange& exchange) {
    return *boost::intrusive::get_parent_from_member(&exchange, &FakeConnection::exchange_);
  }

  void Start() {}
  bool Finished() const { return closed_ && !sending_; }
  void ServeShed();

  // The events of a batch, and the core's pass over streams.
  void OnInput();
  void OnDry();
  void OnPeerEnded();
  void OnSent();
  std::size_t ServeStream();
  // The send pass: hands over what it holds.
  void SendQueued();

  const int id;
  std::string socket;  // input that came and was not read yet
  std::string received;  // what was handed over, in order
  Hook hook;

 private:
  void Read(std::size_t most, const char* where);
  void Run(server::Next next);
  void HandOver(std::string_view bytes);

  FakeBack& back_;
  server::Exchange exchange_;
  server::StreamMark streaming_;
  std::string_view held_;  // for the send pass
  bool sending_ = false;   // handed over, not reported yet
  bool closed_ = false;
};

class FakeBack {
 public:
  using Core = server::LoopCore<FakeConnection, FakeConnection::Hook, &FakeConnection::hook>;

  enum class Sends { kWithSubmission, kInSendPass };
  enum class Event { kInput, kDry, kPeerEnded, kSent };

  // The input a connection reads at once, and the stream turns of one pass.
  static constexpr std::size_t kUnit = 16 * 1024;
  static constexpr std::size_t kStreamPassBudget = 2;

  FakeBack(const web::HttpService& service, Sends sends) : sends_(sends), core_(service) {}

  Core& core() { return core_; }

  // Opens connection `id`.
  void Open(int id) { core_.Open(*this, id, web::Peer{}); }
  // Input for `id` comes into its socket, and `event` says so in the next batch: kInput,
  // or kDry for a receive that found no buffer to read it into.
  void Send(int id, std::string_view bytes, Event event = Event::kInput) {
    inputs_[id] += bytes;
    Queue(id, event);
  }
  void Queue(int id, Event event) { batch_.push_back({id, event}); }
  // The reports of `id`'s hand-overs wait until it is let go.
  void HoldReports(int id) { held_reports_.push_back(id); }
  void ReleaseReports(int id) {
    std::erase(held_reports_, id);
    for (int report : std::exchange(unreported_, {})) Report(report);
  }

  // One turn, as a running loop takes it (`wait`) or as a test's step.
  std::size_t Turn(bool wait = false) {
    console::OutputBatch lines;
    return core_.Turn(*this, wait);
  }

  FakeConnection* Find(int id) {
    auto found = open_.find(id);
    return found == open_.end() ? nullptr : found->second;
  }

  // What the test reads back.
  struct HandOverRecord {
    int id;
    std::size_t answers;  // the answers in the bytes handed over
    std::size_t lines;    // the access lines standard output held by then
  };
  std::vector<HandOverRecord> hand_overs;
  std::vector<std::string> log;  // "<what> <id>", in order
  std::vector<std::optional<std::chrono::nanoseconds>> waits;  // each turn's wait limit
  std::optional<std::chrono::nanoseconds> own_limit;            // the back end's own
  std::vector<int> destroyed;
  // Standard output while the test watches it (set by the test).
  const CapturedFd* out = nullptr;

 private:
  friend class FakeConnection;
  friend Core;

  bool SubmitAndWait(std::optional<std::chrono::nanoseconds> limit) {
    waits.push_back(limit);
    for (int id : std::exchange(submission_, {})) {
      if (FakeConnection* connection = Find(id)) connection->SendQueued();
    }
    return true;
  }
  std::optional<std::chrono::nanoseconds> WaitLimit() const { return own_limit; }
  template <class Settle>
  std::size_t Dispatch(Settle& settle) {
    const std::vector<std::pair<int, Event>> batch = std::exchange(batch_, {});
    for (const auto& [id, event] : batch) {
      FakeConnection* connection = Find(id);
      if (connection == nullptr) {
        log.push_back("event for a destroyed connection " + std::to_string(id));
        continue;
      }
      connection->socket += std::exchange(inputs_[id], {});
      switch (event) {
        case Event::kInput:
          connection->OnInput();
          break;
        case Event::kDry:
          connection->OnDry();
          break;
        case Event::kPeerEnded:
          connection->OnPeerEnded();
          break;
        case Event::kSent:
          connection->OnSent();
          break;
      }
      settle(*connection);
    }
    return batch.size();
  }
  std::size_t ServeStream(FakeConnection& connection) { return connection.ServeStream(); }
  bool HasQueuedSends() const { return !send_pass_.empty(); }
  template <class Settle>
  std::size_t SendPass(Settle& settle) {
    const std::vector<int> pass = std::exchange(send_pass_, {});
    for (int id : pass) {
      if (FakeConnection* connection = Find(id)) {
        connection->SendQueued();
        settle(*connection);
      }
    }
    return pass.size();
  }

  // A connection has bytes for the kernel, which are handed over at once when `now`.
  void QueueSend(int id) { (sends_ == Sends::kInSendPass ? send_pass_ : submission_).push_back(id); }
  // The kernel took `id`'s bytes: its report comes in the next batch, or once let go.
  void Report(int id) {
    if (std::find(held_reports_.begin(), held_reports_.end(), id) != held_reports_.end()) {
      unreported_.push_back(id);
    } else {
      Queue(id, Event::kSent);
    }
  }
  std::size_t LinesWritten() const {
    if (out == nullptr) return 0;
    const std::string text = out->Text();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  Sends sends_;
  std::vector<std::pair<int, Event>> batch_;
  std::map<int, std::string> inputs_;
  std::map<int, FakeConnection*> open_;
  std::vector<int> submission_;
  std::vector<int> send_pass_;
  std::vector<int> held_reports_;
  std::vector<int> unreported_;
  Core core_;
};

inline FakeConnection::FakeConnection(FakeBack& back, int id_, const web::Peer& peer)
    : id(id_), back_(back), exchange_(back.core().Pool(), back.core().Memory(), peer) {
  back_.open_[id] = this;
}

inline FakeConnection::~FakeConnection() {
  back_.open_.erase(id);
  back_.destroyed.push_back(id);
}

inline void FakeConnection::ServeShed() {
  back_.log.push_back("shed told " + std::to_string(id));
  if (!closed_ && exchange_.ShedWaiting()) Run(exchange_.OnShed());
}

inline void FakeConnection::OnInput() {
  back_.log.push_back("input " + std::to_string(id));
  if (closed_) return;
  streaming_.ClearIfIdle(exchange_);
  if (streaming_.IsSet()) return back_.core().QueueStream(*this, false);
  Read(FakeBack::kUnit, "read at once ");
}

inline void FakeConnection::OnDry() {
  streaming_.Set();
  back_.core().QueueStream(*this, exchange_.Idle());
}

inline void FakeConnection::OnPeerEnded() {
  if (!closed_) Run(exchange_.OnPeerEnded());
}

inline void FakeConnection::OnSent() {
  sending_ = false;
  const server::Next next = exchange_.OnSent(held_.size());
  held_ = {};
  if (!closed_) Run(next);
}

inline std::size_t FakeConnection::ServeStream() {
  // Input that comes while a send is under way is read and kept unparsed, as a receive that
  // stays armed through a send would have it.
  const server::Next next = exchange_.WaitsFor();
  if (next.action == server::Next::Action::kClose) {
    Run(next);
  } else {
    Read(FakeBack::kUnit, "read in the pass ");
  }
  return 1;
}

inline void FakeConnection::SendQueued() { HandOver(held_); }

inline void FakeConnection::Read(std::size_t most, const char* where) {
  back_.log.push_back(where + std::to_string(id));
  const std::size_t n = std::min(most, socket.size());
  const std::string bytes = socket.substr(0, n);
  socket.erase(0, n);
  Run(exchange_.OnReceived(std::string_view(bytes), !socket.empty()));
  // More than a unit came: the rest waits for the pass over streams.
  if (!socket.empty() && !closed_) {
    streaming_.Set();
    back_.core().QueueStream(*this, exchange_.Idle());
  }
}

inline void FakeConnection::Run(server::Next next) {
  switch (next.action) {
    case server::Next::Action::kRead:
    case server::Next::Action::kDrain:
    case server::Next::Action::kWait:
      return;
    case server::Next::Action::kSend:
      held_ = next.bytes;
      sending_ = true;
      if (next.ends_connection) return FakeBack::Core::HandOver([&] { HandOver(held_); });
      return back_.QueueSend(id);
    case server::Next::Action::kClose:
      closed_ = true;
      return;
  }
}

inline void FakeConnection::HandOver(std::string_view bytes) {
  std::size_t answers = 0;
  for (std::size_t at = bytes.find("HTTP/1."); at != std::string_view::npos; at = bytes.find("HTTP/1.", at + 1)) {
    ++answers;
  }
  back_.hand_overs.push_back({id, answers, back_.LinesWritten()});
  received.append(bytes);
  back_.Report(id);
}

}  // namespace chirp::testing

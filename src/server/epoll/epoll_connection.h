// One client connection of the readiness (epoll) back end, as a state machine on its event
// loop: when the socket is readable, read, parse and answer every complete request, write
// the answers in one go, and wait again. An idle connection holds no buffer and no request
// state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list_hook.hpp>

#include "server/http1/exchange.h"
#include "server/epoll/readiness.h"
#include "web/peer.h"

namespace chirp::server {

class EpollLoop;

class EpollConnection final : public ReadinessWatcher,
                   public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>> {
 public:
  // Takes over fd, a connected non-blocking stream socket; the loop calls Start next.
  EpollConnection(EpollLoop& loop, int fd, const boost::asio::ip::tcp::endpoint& peer);
  EpollConnection(const EpollConnection&) = delete;
  EpollConnection& operator=(const EpollConnection&) = delete;
  ~EpollConnection();

  // Registers the socket with the loop's readiness set; false when that failed and the
  // socket is closed.
  bool Start();
  void OnReady(std::uint32_t events) override;
  bool Closed() const { return fd_ < 0; }

 private:
  enum class Next { kContinue, kWait, kStop };
  // What the connection waits for: input to answer, room to write, or the client's end.
  enum class Phase : std::uint8_t { kReading, kWriting, kLingering };

  void Serve();
  Next ReadAndAnswer();
  // Writes the output; kStop when the rest waits for room (or the connection closed).
  Next Flush();
  void ContinueFlush();
  void OnFlushed();
  void Linger();
  void LingerRead();
  void Close();

  EpollLoop& loop_;
  int fd_;
  Exchange exchange_;
  std::size_t written_ = 0;  // of the output, while waiting for room
  std::size_t lingered_ = 0;
  Phase phase_ = Phase::kReading;
  // Input may be waiting in the socket: readiness is edge-triggered, so this is set when
  // readiness is reported and cleared once a read comes back short.
  bool readable_ = false;
  bool hung_up_ = false;  // readiness reported the client's end or an error
};

}  // namespace chirp::server

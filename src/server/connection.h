// One client connection as a state machine on its event loop: wait until readable, read,
// parse and answer every complete request, write the answers in one go, and wait again.
// An idle connection holds no buffer and no request state.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/event_loop.h"

namespace chirp::server {

// Request heads may take this many bytes: the head limit plus the read slack.
inline constexpr std::size_t kHeadLimit = 1048576 + 4096;
// Unread request bodies up to this size are read and dropped to keep the connection.
inline constexpr std::size_t kBodyDiscardLimit = 256 * 1024;

// A socket bound to an io_context's own executor: smaller than one with a type-erased
// executor, in every connection and in every operation it has pending.
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(EventLoop& loop, Socket socket, const boost::asio::ip::tcp::endpoint& peer);
  ~Connection();

  // Starts serving; call on the loop's thread.
  void Start();

 private:
  enum class Next { kContinue, kWait, kStop };

  void WaitForInput();
  void Serve();
  Next ReadAndAnswer();
  // Parses and answers what the input holds, appending the answers to the output.
  void HandleInput();
  // Works through the current request; false when it needs more input.
  bool AdvanceRequest();
  void AnswerWithService(bool force_close);
  void AnswerOptionsAsterisk();
  void Refuse(int status, std::string_view detail);
  void ReleaseSlot();
  // Writes the output; kWait when the rest goes out asynchronously.
  Next Flush();
  void OnFlushed(const boost::system::error_code& ec);
  void Linger();
  void OnLingerReadable(const boost::system::error_code& ec);
  void Close();
  void ReleaseIdleState();

  EventLoop& loop_;
  Socket socket_;
  boost::asio::ip::tcp::endpoint peer_;
  InputBuffer* input_ = nullptr;
  RequestSlot* slot_ = nullptr;
  std::string* output_ = nullptr;
  std::size_t lingered_ = 0;
  // Unparsed bytes left when the parser last asked for more. The parser must not be given
  // the same bytes again (its chunked-body code asserts they grew), so it is fed next only
  // when more than these are buffered: not at the client's end of input, nor after a write.
  std::size_t starved_ = 0;
  bool close_after_output_ = false;
  bool stop_parsing_ = false;  // an answer said the connection closes
  bool peer_closed_ = false;   // the client has shut its sending side
};

void AppendRemoteAddress(std::string& out, const boost::asio::ip::tcp::endpoint& peer);

}  // namespace chirp::server

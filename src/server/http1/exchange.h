// The HTTP side of one connection, apart from how its bytes move: the unparsed input, the
// request being read, and the answers not yet sent. Whatever drives the socket puts what it
// read into Input, calls HandleInput, and sends Output; an idle exchange holds no buffer and
// no request state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/http1/recycler.h"
#include "web/peer.h"

namespace chirp::server {

// Unread request bodies up to this size are read and dropped to keep the connection.
inline constexpr std::size_t kBodyDiscardLimit = 256 * 1024;

class Exchange {
 public:
  Exchange(Recycler& recycler, const web::Peer& peer) : recycler_(recycler), peer_(peer) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() { ReleaseAll(); }

  InputBuffer& Input();
  bool HasUnparsedInput() const { return input_ != nullptr && !input_->empty(); }
  // Parses and answers what the input holds, appending the answers to the output. With a
  // budget, no request is started once that many bytes of input have been taken: a client
  // that sends faster than it reads gets its answers a part at a time, and their access
  // lines run no further ahead of the answers sent than one part.
  void HandleInput(std::size_t budget = static_cast<std::size_t>(-1));

  // The answers waiting to be sent; null or empty when there are none.
  std::string* Output() { return output_; }
  bool HasOutput() const { return output_ != nullptr && !output_->empty(); }
  void ReleaseOutput();

  // The client ended its side: what it sent is answered, then the connection closes.
  void OnPeerClosed() { peer_closed_ = close_after_output_ = true; }
  bool PeerClosed() const { return peer_closed_; }
  // An answer said the connection closes once the output is out.
  bool CloseAfterOutput() const { return close_after_output_; }
  // The last answer closes because its request asked to, not because the server decided.
  bool ClientCloses() const { return client_closes_; }

  // Gives back the input buffer when it holds nothing and no request is being read.
  void ReleaseIdleState();
  // Gives back the request state and both buffers, e.g. when the connection closes.
  void ReleaseAll();
  void ReleaseInput();
  void ReleaseSlot();

 private:
  // Works through the current request; false when it needs more input.
  bool AdvanceRequest();
  void AnswerWithService(bool force_close);
  void AnswerOptionsAsterisk();
  void Refuse(int status, std::string_view detail);
  std::string& OutputForAnswer();

  Recycler& recycler_;
  web::Peer peer_;
  InputBuffer* input_ = nullptr;
  RequestSlot* slot_ = nullptr;
  std::string* output_ = nullptr;
  bool close_after_output_ = false;
  bool stop_parsing_ = false;   // an answer said the connection closes
  bool peer_closed_ = false;    // the client has shut its sending side
  bool client_closes_ = false;  // the last answer closes because its request asked to
};

}  // namespace chirp::server

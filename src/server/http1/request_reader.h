// Reads one request off a connection's input. Beast's parser tokenises; this reader keeps
// what the service sees (method, target, fields) in the request's arena, checks what the
// parser leaves to the server (version, Host, transfer codings, the target's form and
// escapes, the head limit), drops the body, and says how far the request has come: more
// input needed, the head in, the whole request read, or refused. What the connection does
// then is the exchange's to decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "server/http1/arena.h"
#include "server/http1/input_buffer.h"
#include "web/peer.h"
#include "web/request.h"

namespace chirp::server {

// Request heads may take this many bytes: the head limit plus the read slack.
inline constexpr std::size_t kHeadLimit = 1048576 + 4096;

class RequestReader final : public boost::beast::http::basic_parser<true> {
 public:
  enum class Step {
    kNeedMore,   // nothing to do until more input arrives
    kHeadReady,  // the head is complete and valid, a body follows
    kDone,       // the whole request is read
    kRefuse,     // refused: Refused() says with what status
  };
  struct Refusal {
    int status = 0;
    std::string_view detail;  // a short text for the answer's body; may be empty
  };

  // Fills `request` as the head arrives, with views into `arena`; both outlive the reader.
  RequestReader(Arena& arena, web::Request& request, const web::Peer* peer);

  // Takes what it can of the input. Never waits for more when the buffered bytes already
  // decide the outcome.
  Step Read(InputBuffer& input);

  const Refusal& Refused() const { return refusal_; }
  // The request is "OPTIONS *", which the server answers itself.
  bool OptionsAsterisk() const { return options_asterisk_; }
  // The connection ends after this request though the client did not ask for it: an
  // HTTP/1.0 request with a transfer coding, whose framing is suspect.
  bool ServerCloses() const { return server_closes_; }
  std::uint64_t BodyReceived() const { return body_received_; }

 private:
  Step ReadHead(InputBuffer& input);
  Step ReadBody(InputBuffer& input);
  Step Refuse(int status, std::string_view detail);
  bool ChunkedBodyStuck(std::string_view pending);
  std::string_view Keep(std::string_view text);
  // The faults recorded while the head arrived, in a fixed order; status 0 when none.
  Refusal CheckHead();
  Refusal CheckTarget();
  // The request line, ended, judged as the parser judges it; status 0 when it is sound.
  static Refusal CheckLine(std::string_view line);

  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_str,
                       boost::beast::string_view target, int version, boost::beast::error_code& ec) override;
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  Arena& arena_;
  web::Request& request_;
  std::size_t head_size_ = 0;  // bytes of the head taken by the parser so far
  // Unparsed bytes left when the parser last asked for more. The parser must not be given
  // the same bytes again (its chunked-body code asserts they grew), so it is fed next only
  // when more than these are buffered.
  std::size_t starved_ = 0;
  // How far this reader's own look at the unparsed input got while the parser waits for
  // more. It resumes there when more arrives, so a head or a chunk line that comes in
  // pieces is looked at once, not once per piece (the parser's search for the end of the
  // head resumes too, as it is fed the same growing input); it starts over whenever the
  // parser takes bytes, and with each request, which has a reader of its own.
  struct PendingScan {
    std::size_t scanned = 0;  // bytes before this hold no bare line feed, nor a line left
    std::size_t line_end = std::string_view::npos;  // in a chunked body: the chunk line's CRLF
    bool last_chunk = false;  // that line is the last chunk's, which waits for the trailers
  };
  PendingScan scan_;
  std::uint64_t body_received_ = 0;
  int version_ = 11;
  unsigned hosts_ = 0;
  bool bad_host_ = false;
  bool transfer_encoding_ = false;
  bool content_length_ = false;
  // The request line has ended and is sound: the parser took it, or it was judged on its own
  // while the parser waited for more.
  bool line_sound_ = false;
  bool options_asterisk_ = false;
  bool server_closes_ = false;
  Refusal refusal_;
};

// Whether a Host value is `uri-host [ ":" port ]` (RFC 3986): a reg-name, an IPv4 address
// or a bracketed IP literal, then an optional port of digits, which may be empty.
bool IsValidHost(std::string_view value);

}  // namespace chirp::server

// Whether a connection is a stream (stream_queue.h), the same way on every back end: its back
// end marks it when it meets the limit of its unit (a turn's share of bytes on epoll, an empty
// buffer ring on io_uring), and it is served as any other again once its exchange next waits
// for a request with nothing held.
#pragma once

#include "server/http1/exchange.h"

namespace chirp::server {

class StreamMark {
 public:
  void Set() { on_ = true; }
  // Clears the mark once `exchange` waits for a request afresh, with nothing held.
  void ClearIfIdle(const Exchange& exchange) {
    if (exchange.Idle()) on_ = false;
  }
  bool IsSet() const { return on_; }

 private:
  bool on_ = false;
};

}  // namespace chirp::server

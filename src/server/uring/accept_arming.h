// How many single accepts an io_uring loop keeps armed on the listening socket. An accept's
// completion says whether more connections are queued behind the one it took
// (IORING_CQE_F_SOCK_NONEMPTY), and one that says so brings another accept into the next
// submission, so that a burst is taken in a few turns; one that says nothing is not armed
// again while others are, so a quiet loop keeps one.
//
// Kernels before 6.10 never say it, and there that silence would mean one connection a turn
// however many are queued: a flood would fill the listen queue. So the silence is taken to
// mean "none queued" only once the kernel has been seen to report a queue; until then every
// accept that opens a connection brings another, up to the most, as one that said so would.
#pragma once

#include <cstddef>

namespace chirp::server {

class AcceptArming {
 public:
  explicit AcceptArming(std::size_t most) : most_(most) {}

  // An accept opened a connection while `others_armed` other accepts stay armed; its completion
  // said more are queued (`more_queued`) or not. How many accepts to arm now, that one again
  // among them.
  std::size_t AfterOpen(std::size_t others_armed, bool more_queued);

 private:
  std::size_t most_;
  bool kernel_reports_ = false;  // some completion has said more were queued
};

}  // namespace chirp::server

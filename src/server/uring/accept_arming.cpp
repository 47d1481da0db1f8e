/*
 * Sizes the next batch of accepts from those still armed and what the kernel has reported so far.
 */
#include "server/uring/accept_arming.h"

#include <algorithm>

namespace chirp::server {

std::size_t AcceptArming::AfterOpen(std::size_t others_armed, bool more_queued) {
  if (more_queued) kernel_reports_ = true;
  const std::size_t room = most_ > others_armed ? most_ - others_armed : 0;
  // With 63 others armed of at most 64, room is 1, so one accept is armed instead of two.
  if (more_queued || !kernel_reports_) return std::min<std::size_t>(2, room);
  return others_armed == 0 ? 1 : 0;
}

}  // namespace chirp::server

// How many accepts an epoll loop tries on one report of its listening socket. An accept that
// finds the queue empty costs as much as three other calls, and ending each
// report's accepts with one would pay it once per report; so a report makes at most the
// limit's tries, as many as the last report that emptied the queue took (at least one). The
// listener is watched level-triggered: connections left queued are reported again next turn.
//
// A report whose tries all took a connection may only have met one that came meanwhile, as
// under a steady stream of short connections; two such reports on consecutive turns and a
// third report on the turn after are a queue, and the third doubles the limit before it
// tries, up to the most. Reports that skip a turn start the count again.
//
// Called once per report and per empty accept, in the loop's hot path: inline, no allocation.
#pragma once

#include <algorithm>
#include <cstddef>

namespace chirp::server {

class AcceptLimit {
 public:
  // The most connections taken on one report before the loop goes on with its other work.
  static constexpr int kMost = 64;

  // The listener is reported on loop turn `turn`: how many accepts to try now.
  int ForTurn(std::size_t turn) {
    used_up_turns_ = turn == used_up_turn_ + 1 ? used_up_turns_ + 1 : 0;
    if (used_up_turns_ >= 2 && limit_ < kMost) {
      limit_ = std::min(limit_ * 2, kMost);
      used_up_turns_ = 0;
    }
    return limit_;
  }

  // An accept found the queue empty after `taken` tries of this report.
  void Emptied(int taken) { limit_ = std::max(taken, 1); }

  // The report of `turn` made all its tries without finding the queue empty.
  void UsedUp(std::size_t turn) { used_up_turn_ = turn; }

 private:
  int limit_ = 1;
  std::size_t used_up_turn_ = 0;  // the last turn whose report used up its limit
  int used_up_turns_ = 0;         // reports on consecutive turns before this one that did
};

}  // namespace chirp::server

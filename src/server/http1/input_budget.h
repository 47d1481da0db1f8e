// The process-wide bound on the memory clients can make chirp hold. Without it, a few
// thousand clients that each send most of a 1 MiB head and hold it, or pipeline requests and
// never read, take gigabytes, and the kernel kills the process with every connection on it.
// Counted in it: grown input buffers, by their capacity (they grow by doubling, so a 1 MiB
// head can hold 2 MiB), which are refused when there is no room and shed; and, whether or not
// there is room, since they exist already, the connection objects, standard input buffers and
// request slots (from their making to their freeing, so what the pools keep for reuse counts
// too), a buffer and a slot for each connection that holds no buffer (the room its next
// request is read into), and the answers held unsent. A new connection is refused at accept
// when the budget has no room for it and nothing can be shed. The loops share the total
// through one atomic counter. Each loop sheds only its own connections, but the spare blocks
// every loop keeps (counted in the total) are given up, whichever loop holds them, before any
// connection is shed: a loop that needs room has the others drop theirs through the budget's
// list of spare holders.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace chirp::server {

// What keeps memory counted in the budget that it can give up at once: a loop's spare blocks.
class SpareHolder {
 public:
  // Gives the spares up (unmapped, their bytes given back to the budget); false when it held
  // none. Called from any loop's thread.
  virtual bool DropSpares() = 0;

 protected:
  ~SpareHolder() = default;
};

class InputBudget {
 public:
  // A bound of 0 bounds nothing.
  explicit InputBudget(std::size_t bound = 0) : bound_(bound) {}
  InputBudget(const InputBudget&) = delete;
  InputBudget& operator=(const InputBudget&) = delete;

  void SetBound(std::size_t bound) { bound_.store(bound, std::memory_order_relaxed); }
  std::size_t Bound() const { return bound_.load(std::memory_order_relaxed); }
  // Takes `n` bytes when the total stays within the bound; false, taking nothing, when not.
  bool TryTake(std::size_t n) { return TryTakeLeaving(n, 0); }
  // The same, within the bound less `reserve`.
  bool TryTakeLeaving(std::size_t n, std::size_t reserve);
  // What grown input (and the spares kept for it) leaves of the bound, for what clients hold
  // that is counted whether or not there is room: new connections, their standard buffers and
  // requests, the answers held. None unless set; the server sets a quarter of its bound
  // (server.cpp).
  std::size_t GrownInputReserve() const { return reserve_.load(std::memory_order_relaxed); }
  void SetGrownInputReserve(std::size_t reserve) { reserve_.store(reserve, std::memory_order_relaxed); }
  // Counts `n` bytes that are held already, room or not.
  void Take(std::size_t n) { total_.fetch_add(n, std::memory_order_relaxed); }
  // Whether `n` more bytes would stay within the bound.
  bool HasRoom(std::size_t n) const {
    const std::size_t bound = Bound();
    return bound == 0 || (n <= bound && Total() <= bound - n);
  }
  void Give(std::size_t n) { total_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t Total() const { return total_.load(std::memory_order_relaxed); }

  // A holder of spares joins the budget for its life. The list is locked only here and when a
  // loop is out of room, never while a request is served.
  void Join(SpareHolder& holder);
  void Leave(SpareHolder& holder);
  // Has every holder but `except` drop its spares; false when none held any.
  bool DropSparesOfOthers(const SpareHolder& except);

 private:
  std::atomic<std::size_t> bound_;
  std::atomic<std::size_t> reserve_{0};
  std::atomic<std::size_t> total_{0};
  std::mutex holders_mutex_;
  std::vector<SpareHolder*> holders_;
};

// The budget every loop's input memory draws on unless it is given its own; unbounded until the
// server sets its bound at start-up.
InputBudget& ProcessInputBudget();

// The bound for a process that may use `cgroup_memory` (the lowest limit on its control
// group's path, when there is one) of a machine with `physical_memory`, and may still map
// `address_space` (what an address-space limit leaves it, when it has one): half of the
// lowest. Half, because cgroup v2 charges the sockets' queues to the same group, and the
// process needs memory and address space of its own besides (connections, standard buffers,
// answers, the heap's slack): the other half is left to those. A limit that leaves nothing
// still bounds.
std::size_t InputBoundFor(std::optional<std::uint64_t> cgroup_memory, std::uint64_t physical_memory,
                          std::optional<std::uint64_t> address_space = std::nullopt);

}  // namespace chirp::server

/*
 * Claims room by compare-and-swap, so two threads taking at once cannot both get the last of it;
 * spare holders are listed as plain pointers under a mutex, so each must leave before it is
 * destroyed.
 */
#include "server/http1/input_budget.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

namespace chirp::server {

bool InputBudget::TryTakeLeaving(std::size_t n, std::size_t reserve) {
  std::size_t bound = Bound();
  if (bound == 0) {
    // Counted even when unbounded, so that a later Give balances.
    total_.fetch_add(n, std::memory_order_relaxed);
    return true;
  }
  bound -= std::min(reserve, bound);
  std::size_t total = total_.load(std::memory_order_relaxed);
  do {
    // Testing `n` first keeps `bound - n` from wrapping; a failed exchange reloads `total` for the
    // next test.
    if (n > bound || total > bound - n) return false;
  } while (!total_.compare_exchange_weak(total, total + n, std::memory_order_relaxed));
  return true;
}

void InputBudget::Join(SpareHolder& holder) {
  std::lock_guard lock(holders_mutex_);
  holders_.push_back(&holder);
}

void InputBudget::Leave(SpareHolder& holder) {
  std::lock_guard lock(holders_mutex_);
  std::erase(holders_, &holder);
}

bool InputBudget::DropSparesOfOthers(const SpareHolder& except) {
  std::lock_guard lock(holders_mutex_);
  bool dropped = false;
  for (SpareHolder* holder : holders_) {
    // The call comes before `||`, so a holder is asked even after another has dropped. The mutex
    // is held, so DropSpares must not call Join or Leave.
    if (holder != &except) dropped = holder->DropSpares() || dropped;
  }
  return dropped;
}

InputBudget& ProcessInputBudget() {
  static InputBudget budget;
  return budget;
}

std::size_t InputBoundFor(std::optional<std::uint64_t> cgroup_memory, std::uint64_t physical_memory,
                          std::optional<std::uint64_t> address_space) {
  std::uint64_t usable = physical_memory;  // 0 when unknown
  for (const std::optional<std::uint64_t>& limit : {cgroup_memory, address_space}) {
    if (limit && (usable == 0 || *limit < usable)) usable = *limit;
  }
  // With 8 GiB physical and a 2 GiB group limit, this gives 1 GiB.
  usable /= 2;
  // A bound of 0 would bound nothing.
  if (usable == 0 && (cgroup_memory || address_space)) usable = 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(usable, std::numeric_limits<std::size_t>::max()));
}

}  // namespace chirp::server

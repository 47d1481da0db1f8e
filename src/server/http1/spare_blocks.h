// The grown input blocks a loop keeps for its next buffers to grow, counted in the budget.
// Mapping memory and unmapping it is what a flood of large heads would otherwise cost most,
// since each such call takes the process's memory map lock and an unmap makes every other
// CPU running a loop flush its address translations: a head that grows to 1 MiB steps
// through six sizes. The loop that keeps them takes and keeps blocks; any loop that is out
// of room may have them dropped (SpareHolder), so unlike the rest of a loop's input memory
// they are locked. The lock costs nothing beside the mapping of a grown block, and is never
// taken for a request whose input fits a standard buffer.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "server/http1/input_budget.h"
#include "server/http1/input_buffer.h"

namespace chirp::server {

class SpareBlocks final : public SpareHolder {
 public:
  // The most kept at once: a few of each size a head steps through.
  static constexpr std::size_t kMostBytes = 8 * 1024 * 1024;

  // Joins `budget`'s holders for its life; the bytes it keeps are counted there.
  explicit SpareBlocks(InputBudget& budget);
  SpareBlocks(const SpareBlocks&) = delete;
  SpareBlocks& operator=(const SpareBlocks&) = delete;
  ~SpareBlocks();

  // A block of `capacity`, taken off the spares, its bytes still counted; its data is null
  // when there is none.
  InputBuffer::Block Take(std::size_t capacity);
  // Keeps `block` when there is room for it: its bytes are counted already when `counted`,
  // and else are taken from the budget, if it has room. False: not kept, for the caller to
  // free (and give its bytes back, when counted).
  bool Keep(InputBuffer::Block block, bool counted);
  // The bytes kept.
  std::size_t Bytes();
  // Unmaps the spares and gives their bytes back to the budget; false when there were none.
  bool DropSpares() override;

 private:
  InputBudget& budget_;
  std::mutex mutex_;
  std::vector<InputBuffer::Block> blocks_;
  std::size_t bytes_ = 0;
};

}  // namespace chirp::server

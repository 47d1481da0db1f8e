/*
 * Adds stages in order and enforces the size limit on every path.
 */
#include "web/handler_list.h"

#include <stdexcept>

namespace chirp::web {

void HandlerList::Append(Stage stage) {
  if (stages_.size() >= kMaxStages) throw std::length_error("too many handlers");
  stages_.push_back(std::move(stage));
}

void HandlerList::Append(const HandlerList& other) {
  // Stages added before the limit is hit remain: adding 3 to 60 keeps two, then throws.
  for (const Stage& stage : other.stages_) Append(stage);
}

}  // namespace chirp::web

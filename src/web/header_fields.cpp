/*
 * Keeps the live fields in the first used_ entries and leaves spent ones behind them, so their
 * strings can be filled again without new allocations.
 */
#include "web/header_fields.h"

#include <utility>

#include "base/text.h"

namespace chirp::web {

HeaderFields::Entry& HeaderFields::NextSlot() {
  if (used_ == entries_.size()) entries_.emplace_back();
  return entries_[used_++];
}

void HeaderFields::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

void HeaderFields::Add(std::string_view name, std::string_view value) {
  Entry& entry = NextSlot();
  // Both strings are assigned, since a reused slot still holds old text.
  entry.name.assign(name);
  entry.value.assign(value);
}

void HeaderFields::Remove(std::string_view name) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < used_; ++i) {
    if (base::EqualsIgnoreCase(entries_[i].name, name)) continue;
    // Swapping keeps order and saves the removed entry's storage: removing A from A, B, C leaves
    // B, C live and A spare.
    if (kept != i) std::swap(entries_[kept], entries_[i]);
    ++kept;
  }
  used_ = kept;
}

bool HeaderFields::Has(std::string_view name) const {
  for (const Entry& entry : *this) {
    if (base::EqualsIgnoreCase(entry.name, name)) return true;
  }
  return false;
}

}  // namespace chirp::web

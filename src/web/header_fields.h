// The header fields of an answer: names compared without regard to case, each name with
// its values in order. Cleared between requests without giving back its storage.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace chirp::web {

class HeaderFields {
 public:
  struct Entry {
    std::string name;
    std::string value;
  };

  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value for the name.
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  bool Has(std::string_view name) const;

  std::size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  const Entry* begin() const { return entries_.data(); }
  const Entry* end() const { return entries_.data() + used_; }
  void Clear() { used_ = 0; }

 private:
  Entry& NextSlot();

  std::vector<Entry> entries_;
  std::size_t used_ = 0;
};

}  // namespace chirp::web

// A stage is one step of request handling; a HandlerList is the ordered stages of a route.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace chirp::web {

class RequestContext;

struct Stage {
  std::function<void(RequestContext&)> run;
  std::string name;  // the qualified name printed in the route line
};

// Makes a stage of a function, named as written at the call site.
#define CHIRP_STAGE(fn) (::chirp::web::Stage{[](::chirp::web::RequestContext& c) { fn(c); }, #fn})

class HandlerList {
 public:
  // At most this many stages, so that the abort position always lies past the end.
  static constexpr std::size_t kMaxStages = 62;

  HandlerList() = default;
  // Fails with std::length_error beyond kMaxStages.
  void Append(Stage stage);
  void Append(const HandlerList& other);

  std::size_t size() const { return stages_.size(); }
  bool empty() const { return stages_.empty(); }
  const Stage& operator[](std::size_t i) const { return stages_[i]; }
  const Stage& back() const { return stages_.back(); }

 private:
  std::vector<Stage> stages_;
};

}  // namespace chirp::web

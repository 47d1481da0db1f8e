// The routes of the service: one table per method, in the order their first route was
// registered, each mapping a path to its HandlerList.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/handler_list.h"

namespace chirp::web {

struct RouteMatch {
  const HandlerList* handlers = nullptr;
  // Nothing matched, but the path with one "/" added or removed at its end is a route.
  bool trailing_slash_hint = false;
};

class MethodTable {
 public:
  explicit MethodTable(std::string method) : method_(std::move(method)) {}

  const std::string& Method() const { return method_; }
  void Add(std::string path, HandlerList handlers);
  // Byte-exact match of the decoded path; allocates nothing.
  RouteMatch Lookup(std::string_view path) const;

 private:
  std::string method_;
  std::vector<std::pair<std::string, HandlerList>> routes_;
};

class RouteTable {
 public:
  void Register(std::string_view method, std::string path, HandlerList handlers);
  // The table of a method, compared byte for byte, or null.
  const MethodTable* Find(std::string_view method) const;

 private:
  std::vector<MethodTable> tables_;
};

}  // namespace chirp::web

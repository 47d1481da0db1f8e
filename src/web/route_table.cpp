/*
 * Stores handler lists by method and path, and finds them by linear scans. A request takes two
 * steps: Find picks the method's table, then Lookup searches its routes.
 */
#include "web/route_table.h"

namespace chirp::web {

void MethodTable::Add(std::string path, HandlerList handlers) {
  routes_.emplace_back(std::move(path), std::move(handlers));
}

RouteMatch MethodTable::Lookup(std::string_view path) const {
  RouteMatch match;
  for (const auto& [route, handlers] : routes_) {
    if (route == path) {
      // The first exact match wins, so a path registered twice keeps its earlier handlers; a hint
      // from an earlier near match is dropped.
      match.handlers = &handlers;
      match.trailing_slash_hint = false;
      return match;
    }
    std::string_view r(route);
    // Route "/a/" and path "/a" have sizes 3 and 2, so a slash was added.
    bool slash_added = r.size() == path.size() + 1 && r.back() == '/' && r.starts_with(path);
    bool slash_removed = !path.empty() && path.back() == '/' && path.size() == r.size() + 1 && path.starts_with(r);
    if (slash_added || slash_removed) match.trailing_slash_hint = true;
  }
  return match;
}

void RouteTable::Register(std::string_view method, std::string path, HandlerList handlers) {
  for (MethodTable& table : tables_) {
    if (table.Method() == method) {
      table.Add(std::move(path), std::move(handlers));
      return;
    }
  }
  // Growth may move the tables, so pointers from Find must not be kept across registrations.
  tables_.emplace_back(std::string(method)).Add(std::move(path), std::move(handlers));
}

const MethodTable* RouteTable::Find(std::string_view method) const {
  for (const MethodTable& table : tables_) {
    if (table.Method() == method) return &table;
  }
  return nullptr;
}

}  // namespace chirp::web

// The configured service: settings, the stage list every handled request passes through,
// the no-route list and the route table. Complete before serving starts, then only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/handler_list.h"
#include "web/ip_address.h"
#include "web/peer.h"
#include "web/request_context.h"
#include "web/route_table.h"
#include "web/trusted_proxies.h"

namespace chirp::web {

// The settings that shape the answers. FixedPathRedirect, MethodNotAllowedReply,
// MatchEscapedPath and CollapseRepeatedSlashes stay off: only their off behaviour is built,
// and turning one on changes nothing.
struct ServiceSettings {
  bool TrailingSlashRedirect = true;
  bool FixedPathRedirect = false;
  bool MethodNotAllowedReply = false;
  bool MatchEscapedPath = false;
  bool CollapseRepeatedSlashes = false;
  bool UseForwardingHeaders = true;
  std::vector<std::string> ForwardingHeaders = {"X-Forwarded-For", "X-Real-IP"};
  TrustedProxies TrustedProxyRanges;
};

class HttpService {
 public:
  explicit HttpService(ServiceSettings settings = {}) : settings_(std::move(settings)) {}

  const ServiceSettings& Settings() const { return settings_; }
  // Appends a stage to the stage list, and so to the no-route list.
  void Use(Stage stage);
  const HandlerList& Stages() const { return stages_; }
  RouteTable& Routes() { return routes_; }
  const RouteTable& Routes() const { return routes_; }

  // Answers one request through the given recycled context.
  void Dispatch(RequestContext& context, Response& response, Request& request) const;

  bool InTrustedProxyRanges(const IpAddress& address) const;
  // Whether the peer is known, has no zone and lies in the trusted ranges.
  bool IsTrustedPeer(const Peer* peer) const;

 private:
  void AnswerNotFound(RequestContext& context) const;

  ServiceSettings settings_;
  HandlerList stages_;  // also the no-route list
  RouteTable routes_;
};

}  // namespace chirp::web

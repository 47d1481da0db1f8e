// RequestContext::ClientAddress: the peer, or the client a trusted peer forwarded for.
#include <optional>

#include "web/http_service.h"
#include "web/ip_address.h"
#include "web/request_context.h"
#include "web/trusted_proxies.h"

namespace chirp::web {

void RequestContext::AppendClientAddress(std::string& out) const {
  std::optional<std::string_view> host = PeerHost(request_->remote_address);
  if (!host) return;
  std::optional<IpAddress> peer = ParseIpAddress(*host);
  if (!peer) return;
  const ServiceSettings& settings = service_->Settings();
  if (settings.UseForwardingHeaders && service_->InTrustedProxyRanges(*peer)) {
    for (const std::string& name : settings.ForwardingHeaders) {
      if (auto forwarded = ForwardedClient(request_->Header(name), settings.TrustedProxyRanges)) {
        out.append(*forwarded);
        return;
      }
    }
  }
  peer->AppendCanonical(out);
}

std::string RequestContext::ClientAddress() const {
  std::string out;
  AppendClientAddress(out);
  return out;
}

}  // namespace chirp::web

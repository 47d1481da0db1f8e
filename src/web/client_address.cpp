// RequestContext::ClientAddress: the peer, or the client a trusted peer forwarded for.
#include "web/http_service.h"
#include "web/ip_address.h"
#include "web/request_context.h"
#include "web/trusted_proxies.h"

namespace chirp::web {

void RequestContext::AppendClientAddress(std::string& out) const {
  const Peer* peer = request_->peer;
  // A zoned address names an interface of this host only: no client address to show.
  if (peer == nullptr || peer->zone != 0) return;
  const ServiceSettings& settings = service_->Settings();
  if (settings.UseForwardingHeaders && service_->IsTrustedPeer(peer)) {
    for (const std::string& name : settings.ForwardingHeaders) {
      if (auto forwarded = ForwardedClient(request_->Header(name), settings.TrustedProxyRanges)) {
        out.append(*forwarded);
        return;
      }
    }
  }
  peer->address.AppendCanonical(out);
}

std::string RequestContext::ClientAddress() const {
  std::string out;
  AppendClientAddress(out);
  return out;
}

}  // namespace chirp::web

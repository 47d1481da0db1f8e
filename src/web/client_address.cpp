// RequestContext::ClientAddress: the peer, or the client a trusted peer forwarded for.
#include <optional>

#include "web/http_service.h"
#include "web/ip_address.h"
#include "web/request_context.h"
#include "web/trusted_proxies.h"

namespace chirp::web {

namespace {

// The peer's address alone, in canonical form; empty when it is not an IP address.
void AppendPeerAddress(std::string& out, const std::optional<IpAddress>& peer) {
  if (peer) peer->AppendCanonical(out);
}

}  // namespace

void RequestContext::AppendClientAddress(std::string& out) const {
  const ServiceSettings& settings = service_->Settings();
  std::optional<std::string_view> host = PeerHost(request_->remote_address);
  if (!host) return;
  if (!settings.UseForwardingHeaders || settings.TrustedProxyRanges.Ranges().empty()) {
    // No forwarding header can count, so the answer follows from the peer's host alone;
    // the requests of a thread mostly share it, and the last one is kept per thread. The
    // empty host it starts with has no address, so the empty client is its answer.
    thread_local std::string last_host;
    thread_local std::string client;
    if (last_host != *host) {
      last_host.assign(*host);
      client.clear();
      AppendPeerAddress(client, ParseIpAddress(*host));
    }
    out.append(client);
    return;
  }
  std::optional<IpAddress> peer = ParseIpAddress(*host);
  if (!peer) return;
  if (settings.UseForwardingHeaders && service_->InTrustedProxyRanges(*peer)) {
    for (const std::string& name : settings.ForwardingHeaders) {
      if (auto forwarded = ForwardedClient(request_->Header(name), settings.TrustedProxyRanges)) {
        out.append(*forwarded);
        return;
      }
    }
  }
  AppendPeerAddress(out, peer);
}

std::string RequestContext::ClientAddress() const {
  std::string out;
  AppendClientAddress(out);
  return out;
}

}  // namespace chirp::web

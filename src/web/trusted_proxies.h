// Which peers are trusted proxies, and who the client is when one of them forwarded the
// request.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "web/ip_address.h"

namespace chirp::web {

// The CIDR ranges of the proxies whose forwarding headers are believed. The default list
// is empty and trusts nobody.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  explicit TrustedProxies(std::vector<IpRange> ranges) : ranges_(std::move(ranges)) {}
  // Nullopt when one of the texts is not a CIDR range.
  static std::optional<TrustedProxies> Parse(std::span<const std::string_view> cidrs);

  const std::vector<IpRange>& Ranges() const { return ranges_; }
  bool Contains(const IpAddress& address) const;
  // Whether a range holds 0.0.0.0 or "::", so that any client may pose as a proxy.
  bool TrustsAllAddresses() const;

 private:
  std::vector<IpRange> ranges_;
};

// The client one X-Forwarded-For or X-Real-IP value names: its comma-separated items are
// walked from the last, passing over trusted proxies; the first untrusted item, or else the
// first item, comes back trimmed but otherwise as written. Nullopt for an empty value or
// when an item on the way is not an IP address.
std::optional<std::string_view> ForwardedClient(std::string_view header_value, const TrustedProxies& trusted);

}  // namespace chirp::web

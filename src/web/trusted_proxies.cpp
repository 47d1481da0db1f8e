/*
 * Reads the proxy ranges, tests addresses against them and picks the client out of a forwarding
 * header. Parsing is all or nothing: one bad range discards the whole list.
 */
#include "web/trusted_proxies.h"

#include "base/text.h"

namespace chirp::web {

std::optional<TrustedProxies> TrustedProxies::Parse(std::span<const std::string_view> cidrs) {
  std::vector<IpRange> ranges;
  ranges.reserve(cidrs.size());
  for (std::string_view cidr : cidrs) {
    std::optional<IpRange> range = IpRange::Parse(cidr);
    if (!range) return std::nullopt;
    ranges.push_back(*range);
  }
  return TrustedProxies(std::move(ranges));
}

bool TrustedProxies::Contains(const IpAddress& address) const {
  for (const IpRange& range : ranges_) {
    if (range.Contains(address)) return true;
  }
  return false;
}

bool TrustedProxies::TrustsAllAddresses() const {
  for (const IpRange& range : ranges_) {
    if (range.ContainsUnspecified()) return true;
  }
  return false;
}

std::optional<std::string_view> ForwardedClient(std::string_view header_value, const TrustedProxies& trusted) {
  if (header_value.empty()) return std::nullopt;
  std::size_t end = header_value.size();
  while (true) {
    std::size_t comma = end == 0 ? std::string_view::npos : header_value.rfind(',', end - 1);
    const bool first = comma == std::string_view::npos;
    std::size_t start = first ? 0 : comma + 1;
    std::string_view item = base::Trim(header_value.substr(start, end - start), " \t\r\n");
    std::optional<IpAddress> address = ParseIpAddress(item);
    if (!address) return std::nullopt;
    if (first || !trusted.Contains(*address)) return item;
    end = comma;
  }
}

}  // namespace chirp::web

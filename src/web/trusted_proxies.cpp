#include "web/trusted_proxies.h"

namespace chirp::web {

namespace {

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Whether the text holds a bracket, or a colon too when `colon` is set.
bool HoldsSeparator(std::string_view text, bool colon) {
  for (char c : text) {
    if (c == '[' || c == ']' || (colon && c == ':')) return true;
  }
  return false;
}

}  // namespace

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

std::optional<std::string_view> PeerHost(std::string_view remote_address) {
  std::string_view text = Trim(remote_address);
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (HoldsSeparator(host, true) || HoldsSeparator(port, true)) return std::nullopt;
    return host;
  }
  if (HoldsSeparator(host, false) || HoldsSeparator(port, true)) return std::nullopt;
  return host;
}

std::optional<std::string_view> ForwardedClient(std::string_view header_value, const TrustedProxies& trusted) {
  if (header_value.empty()) return std::nullopt;
  std::size_t end = header_value.size();
  while (true) {
    std::size_t comma = end == 0 ? std::string_view::npos : header_value.rfind(',', end - 1);
    const bool first = comma == std::string_view::npos;
    std::size_t start = first ? 0 : comma + 1;
    std::string_view item = Trim(header_value.substr(start, end - start));
    std::optional<IpAddress> address = ParseIpAddress(item);
    if (!address) return std::nullopt;
    if (first || !trusted.Contains(*address)) return item;
    end = comma;
  }
}

}  // namespace chirp::web

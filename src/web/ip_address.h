// IP addresses and CIDR ranges read from text, as met in remote addresses, forwarding
// headers and trusted-proxy settings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace chirp::web {

// An IPv4 or IPv6 address in 16 bytes; IPv4 is kept as the mapped form ::ffff:a.b.c.d.
class IpAddress {
 public:
  using Bytes16 = std::array<std::uint8_t, 16>;

  // The unspecified IPv6 address "::".
  IpAddress() = default;
  IpAddress(const Bytes16& bytes, bool from_ipv4_text) : bytes_(bytes), from_ipv4_text_(from_ipv4_text) {}
  static IpAddress FromIpv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

  const Bytes16& Bytes() const { return bytes_; }
  // Whether the text this came from was IPv4 dotted decimal rather than IPv6 text.
  bool FromIpv4Text() const { return from_ipv4_text_; }
  // True for IPv4 addresses and IPv4-mapped IPv6 addresses alike.
  bool Is4() const;
  // 0.0.0.0 (also in mapped form) or "::".
  bool IsUnspecified() const;

  // Appends dotted decimal for IPv4 and IPv4-mapped addresses, otherwise the shortest
  // IPv6 text: lowercase groups, the first longest run of two or more zero groups as "::".
  void AppendCanonical(std::string& out) const;
  std::string ToString() const;

  // Compares the addresses only, not the text form they came from.
  friend bool operator==(const IpAddress& a, const IpAddress& b) { return a.bytes_ == b.bytes_; }

 private:
  Bytes16 bytes_{};
  bool from_ipv4_text_ = false;
};

// Reads IPv4 dotted decimal (four parts 0..255, no leading zeros) or IPv6 text (optionally
// ending in dotted IPv4, no zone); the first "." or ":" decides which. Nullopt for anything else.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// A CIDR range of either family. IPv4 addresses, mapped ones included, only ever lie in
// IPv4 ranges, and other IPv6 addresses only in IPv6 ranges.
class IpRange {
 public:
  // "10.0.0.0/8", "2001:db8::/32". An IPv4-mapped address with a prefix of 96 or more is
  // the IPv4 range of prefix - 96. Nullopt for a bad address or a missing or bad prefix.
  static std::optional<IpRange> Parse(std::string_view cidr);

  bool Is4() const { return is4_; }
  // The prefix length in the range's own family: 0..32 for IPv4, 0..128 for IPv6.
  int PrefixLength() const { return is4_ ? prefix_bits_ - 96 : prefix_bits_; }
  bool Contains(const IpAddress& address) const;
  // Whether 0.0.0.0 (for an IPv4 range) or "::" (for an IPv6 range) lies in the range.
  bool ContainsUnspecified() const;

 private:
  IpRange(const IpAddress& network, int prefix_bits, bool is4)
      : network_(network), prefix_bits_(prefix_bits), is4_(is4) {}

  IpAddress network_;
  int prefix_bits_ = 0;  // counted over all 128 bits, so 96..128 for IPv4
  bool is4_ = false;
};

}  // namespace chirp::web

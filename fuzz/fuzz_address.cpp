// IP address text, CIDR ranges, peers and forwarding headers.
//
// The input is read whole and line by line (at most 8 lines). Checked:
//   - web::ParseIpAddress accepts exactly what the C library's inet_pton accepts (IPv4
//     or IPv6), with the same bytes, and remembers which of the two it was;
//   - the canonical text is the one written out here (dotted decimal for IPv4 and mapped
//     addresses, else lower-case groups with the first longest run of two or more zero
//     groups as "::"), parses back to the same address and is its own canonical text;
//   - web::IpRange::Parse accepts an address, "/" and a prefix length without leading
//     zeros within the family's bits, and Contains agrees with a bitwise comparison on
//     every line's address and on the network with each single bit flipped;
//   - web::Peer's text is "a.b.c.d:port" for IPv4 and mapped addresses and "[v6]:port"
//     otherwise, with the canonical text, a "%zone" when it has one, and the decimal port;
//   - web::ForwardedClient with a fixed list of trusted proxies returns the item that the
//     walk from the right stops at: every item right of it is a trusted address, and it is
//     untrusted or the first.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "web/ip_address.h"
#include "web/peer.h"
#include "web/trusted_proxies.h"

namespace {

using chirp::fuzz::Quote;
using chirp::web::IpAddress;
using chirp::web::IpRange;

const chirp::web::TrustedProxies& Trusted() {
  static const chirp::web::TrustedProxies trusted = [] {
    std::string_view cidrs[] = {"10.0.0.0/8", "192.168.0.0/16", "127.0.0.1/32", "fd00::/8", "::ffff:172.16.0.0/108",
                                "2001:db8::/48"};
    auto parsed = chirp::web::TrustedProxies::Parse(cidrs);
    if (!parsed) std::abort();
    return *parsed;
  }();
  return trusted;
}

bool IsMapped(const IpAddress::Bytes16& b) {
  for (int k = 0; k < 10; ++k) {
    if (b[k] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

std::string ReferenceCanonical(const IpAddress::Bytes16& b) {
  char text[64];
  if (IsMapped(b)) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return text;
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = static_cast<unsigned>(b[2 * g] << 8 | b[2 * g + 1]);
  int best = -1, best_length = 0;
  for (int g = 0; g < 8; ++g) {
    int length = 0;
    while (g + length < 8 && groups[g + length] == 0) ++length;
    if (length >= 2 && length > best_length) best = g, best_length = length;
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == best) {
      out += "::";
      g += best_length - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with("::")) out += ":";
    std::snprintf(text, sizeof text, "%x", groups[g]);
    out += text;
  }
  return out;
}

// The C library's reading of the text, when it has no NUL byte.
std::optional<std::pair<IpAddress::Bytes16, bool>> ReferenceParse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string z(text);
  IpAddress::Bytes16 bytes{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, z.c_str(), v4) == 1) {
    bytes[10] = bytes[11] = 0xff;
    for (int k = 0; k < 4; ++k) bytes[12 + k] = v4[k];
    return std::make_pair(bytes, true);
  }
  if (inet_pton(AF_INET6, z.c_str(), bytes.data()) == 1) return std::make_pair(bytes, false);
  return std::nullopt;
}

std::optional<IpAddress> CheckAddress(std::string_view text) {
  std::optional<IpAddress> address = chirp::web::ParseIpAddress(text);
  if (text.find('\0') == std::string_view::npos) {
    auto reference = ReferenceParse(text);
    FUZZ_CHECK(address.has_value() == reference.has_value(), Quote("parse differs from inet_pton", text));
    if (address) {
      FUZZ_CHECK(address->Bytes() == reference->first, Quote("bytes differ from inet_pton", text));
      FUZZ_CHECK(address->FromIpv4Text() == reference->second, Quote("family of the text", text));
    }
  }
  if (!address) return std::nullopt;
  const IpAddress::Bytes16& b = address->Bytes();
  FUZZ_CHECK(address->Is4() == IsMapped(b), text);
  bool zero = true;
  for (int k = address->Is4() ? 12 : 0; k < 16; ++k) zero = zero && b[k] == 0;
  FUZZ_CHECK(address->IsUnspecified() == zero, text);

  std::string canonical = "keep:";
  address->AppendCanonical(canonical);
  FUZZ_CHECK(std::string_view(canonical).starts_with("keep:"), text);
  canonical.erase(0, 5);
  FUZZ_CHECK(canonical == ReferenceCanonical(b), Quote("canonical text", canonical));
  FUZZ_CHECK(address->ToString() == canonical, text);
  std::optional<IpAddress> again = chirp::web::ParseIpAddress(canonical);
  FUZZ_CHECK(again && *again == *address, Quote("canonical text does not parse back", canonical));
  FUZZ_CHECK(again->ToString() == canonical, Quote("canonical text is not a fixed point", canonical));
  return address;
}

bool PrefixMatches(const IpAddress::Bytes16& a, const IpAddress::Bytes16& n, int bits) {
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((n[byte] >> bit) & 1)) return false;
  }
  return true;
}

void CheckRange(std::string_view text, const std::vector<IpAddress>& probes) {
  std::optional<IpRange> range = IpRange::Parse(text);
  // What the range should be, read here.
  std::optional<IpAddress> network;
  int bits = -1;
  bool is4 = false;
  std::size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    network = chirp::web::ParseIpAddress(text.substr(0, slash));
    std::string_view prefix = text.substr(slash + 1);
    bool digits = !prefix.empty() && prefix.size() <= 3 && !(prefix.size() > 1 && prefix[0] == '0');
    for (char c : prefix) digits = digits && c >= '0' && c <= '9';
    if (network && digits) {
      int value = 0;
      for (char c : prefix) value = value * 10 + (c - '0');
      if (network->FromIpv4Text() ? value <= 32 : value <= 128) {
        is4 = network->FromIpv4Text() || (network->Is4() && value >= 96);
        bits = network->FromIpv4Text() ? value + 96 : value;
      }
    }
  }
  FUZZ_CHECK(range.has_value() == (bits >= 0), Quote("range accepted or refused wrongly", text));
  if (!range) return;
  FUZZ_CHECK(range->Is4() == is4, text);
  FUZZ_CHECK(range->PrefixLength() == (is4 ? bits - 96 : bits), text);
  auto expect = [&](const IpAddress& a) { return a.Is4() == is4 && PrefixMatches(a.Bytes(), network->Bytes(), bits); };
  // A mapped network under a prefix of less than 96 bits makes an IPv6 range, which
  // holds no IPv4 address, its own network included.
  if (network->Is4() == is4) FUZZ_CHECK(range->Contains(*network), Quote("range misses its own network", text));
  for (const IpAddress& probe : probes) {
    FUZZ_CHECK(range->Contains(probe) == expect(probe), Quote("Contains", std::string(text) + " ? " + probe.ToString()));
  }
  for (int bit = 0; bit < 128; ++bit) {
    IpAddress::Bytes16 flipped = network->Bytes();
    flipped[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    IpAddress probe(flipped, false);
    FUZZ_CHECK(range->Contains(probe) == expect(probe), Quote("Contains with one bit flipped", text));
  }
  IpAddress unspecified = is4 ? IpAddress::FromIpv4(0, 0, 0, 0) : IpAddress();
  FUZZ_CHECK(range->ContainsUnspecified() == expect(unspecified), text);
}

void CheckPeerText(const std::vector<IpAddress>& addresses, std::uint16_t port) {
  for (const IpAddress& address : addresses) {
    const std::string canonical = address.ToString();
    const std::string decimal = std::to_string(port);
    chirp::web::Peer peer{address, port};
    const std::string expected = address.Is4() ? canonical + ":" + decimal : "[" + canonical + "]:" + decimal;
    FUZZ_CHECK(peer.Text() == expected, Quote("peer text", peer.Text()));
    if (!address.Is4()) {
      peer.zone = port + 1u;
      FUZZ_CHECK(peer.Text() == "[" + canonical + "%" + std::to_string(port + 1u) + "]:" + decimal,
                 Quote("zoned peer text", peer.Text()));
    }
  }
}

std::string_view TrimWhiteSpace(std::string_view s) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

void CheckForwarded(std::string_view value) {
  const auto& trusted = Trusted();
  std::optional<std::string_view> client = chirp::web::ForwardedClient(value, trusted);
  std::vector<std::string_view> items;
  for (std::size_t start = 0;;) {
    std::size_t comma = value.find(',', start);
    items.push_back(TrimWhiteSpace(value.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::optional<std::size_t> stop;  // the item the walk from the right stops at
  bool broken = value.empty();
  for (std::size_t i = items.size(); i-- > 0 && !broken;) {
    std::optional<IpAddress> address = chirp::web::ParseIpAddress(items[i]);
    if (!address) {
      broken = true;
    } else if (i == 0 || !trusted.Contains(*address)) {
      stop = i;
      break;
    }
  }
  FUZZ_CHECK(client.has_value() == !broken, Quote("forwarded client found or refused wrongly", value));
  if (!client) return;
  FUZZ_CHECK(stop && client->data() == items[*stop].data() && client->size() == items[*stop].size(),
             Quote("forwarded client", value));
}

void CheckTrustedList(const std::vector<IpAddress>& addresses) {
  const auto& trusted = Trusted();
  FUZZ_CHECK(!trusted.TrustsAllAddresses());
  for (const IpAddress& address : addresses) {
    bool any = false;
    for (const IpRange& range : trusted.Ranges()) any = any || range.Contains(address);
    FUZZ_CHECK(trusted.Contains(address) == any, address.ToString());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; lines.size() < 8;) {
    std::size_t eol = input.find('\n', start);
    lines.push_back(input.substr(start, eol - start));
    if (eol == std::string_view::npos) break;
    start = eol + 1;
  }
  std::vector<IpAddress> addresses;
  for (std::string_view line : lines) {
    if (auto address = CheckAddress(line)) addresses.push_back(*address);
    // The address of a range text, and a host as a remote address names it.
    if (std::size_t slash = line.find('/'); slash != std::string_view::npos) {
      if (auto address = CheckAddress(line.substr(0, slash))) addresses.push_back(*address);
    }
  }
  CheckAddress(input);
  for (std::string_view line : lines) CheckRange(line, addresses);
  CheckPeerText(addresses, static_cast<std::uint16_t>(input.size() * 257));
  CheckForwarded(input);
  for (std::string_view line : lines) CheckForwarded(line);
  CheckTrustedList(addresses);
  return 0;
}

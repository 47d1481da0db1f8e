/*
 * Parses, prints and matches IP addresses in a single 16-byte form, with IPv4 stored behind the
 * mapped prefix. Parsing also notes whether the text was dotted IPv4, which decides how a range's
 * prefix length is read. Matching counts bits over all 16 bytes, so IPv4 lengths are shifted by
 * 96, and the two families are kept apart.
 */
#include "web/ip_address.h"

#include <charconv>
#include <cstddef>

#include "base/text.h"

namespace chirp::web {

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Four decimal parts 0..255 separated by "."; a part is "0" or starts with a non-zero digit.
bool ParseIpv4Into(std::string_view text, std::uint8_t* out) {
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    std::size_t start = i;
    int value = 0;
    // Three digits at most keep the value under 1000; a fourth is left over and fails the
    // separator or end check.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    std::size_t digits = i - start;
    if (digits == 0 || value > 255) return false;
    // Leading zeros are refused, so "01" fails while "0" passes.
    if (digits > 1 && text[start] == '0') return false;
    out[part] = static_cast<std::uint8_t>(value);
  }
  return i == text.size();
}

// Groups of 1-4 hex digits separated by ":", at most one "::" standing for one or more zero
// groups, and an optional dotted IPv4 tail worth two groups.
bool ParseIpv6Into(std::string_view text, IpAddress::Bytes16& out) {
  std::uint8_t bytes[16] = {};
  int groups = 0;
  int gap = -1;  // group index where "::" stands
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (n >= 2 && text[0] == ':' && text[1] == ':') {
    gap = 0;
    i = 2;
  } else if (n >= 1 && text[0] == ':') {
    // A single leading colon is an error; only "::" may open the text.
    return false;
  }
  while (i < n) {
    std::size_t j = i;
    while (j < n && base::HexValue(text[j]) >= 0) ++j;
    // Decimal digits are hex digits too, so only the dot after them reveals an IPv4 tail.
    if (j < n && text[j] == '.') {
      // The tail fills two groups, so at most six may come before it, and it must use up the rest
      // of the text.
      if (groups > 6 || !ParseIpv4Into(text.substr(i), bytes + 2 * groups)) return false;
      groups += 2;
      i = n;
      break;
    }
    std::size_t digits = j - i;
    // Testing for eight groups here keeps the writes below inside the array.
    if (digits == 0 || digits > 4 || groups == 8) return false;
    unsigned value = 0;
    for (; i < j; ++i) value = value * 16 + static_cast<unsigned>(base::HexValue(text[i]));
    bytes[2 * groups] = static_cast<std::uint8_t>(value >> 8);
    bytes[2 * groups + 1] = static_cast<std::uint8_t>(value & 0xff);
    ++groups;
    if (i == n) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < n && text[i] == ':') {
      // A second "::" would make the number of zero groups ambiguous.
      if (gap >= 0) return false;
      gap = groups;
      ++i;
    } else if (i == n) {
      // The text ended on a single colon, as in "1:".
      return false;
    }
  }
  if (gap < 0) {
    if (groups != 8) return false;
  } else {
    // With eight groups present, "::" would stand for nothing.
    if (groups == 8) return false;
    // Move the groups after "::" to the end and zero the groups it stands for.
    int shift = 8 - groups;
    // Goes from the last group down because source and target can overlap. For "1::2" there are 2
    // groups, gap is 1 and shift is 6, so group 1 moves to 7 and groups 1 to 6 become zero.
    for (int g = groups - 1; g >= gap; --g) {
      bytes[2 * (g + shift)] = bytes[2 * g];
      bytes[2 * (g + shift) + 1] = bytes[2 * g + 1];
    }
    for (int g = gap; g < gap + shift; ++g) {
      bytes[2 * g] = 0;
      bytes[2 * g + 1] = 0;
    }
  }
  for (int k = 0; k < 16; ++k) out[k] = bytes[k];
  return true;
}

// Writes a group's hex digits, without leading zeros, at `p`; returns the end.
char* PutHexGroup(char* p, unsigned value) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned nibble = (value >> shift) & 0xf;
    // The last digit is written regardless, so 0 gives "0" and 0x0db8 gives "db8".
    if (nibble != 0 || started || shift == 0) {
      *p++ = base::kLowerHexDigits[nibble];
      started = true;
    }
  }
  return p;
}

}  // namespace

IpAddress IpAddress::FromIpv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  Bytes16 bytes{};
  bytes[10] = 0xff;
  bytes[11] = 0xff;
  bytes[12] = a;
  bytes[13] = b;
  bytes[14] = c;
  bytes[15] = d;
  return IpAddress(bytes, true);
}

bool IpAddress::Is4() const {
  // Judged by the bytes alone, so an IPv4 address written in mapped IPv6 form counts as well.
  for (int k = 0; k < 12; ++k) {
    if (bytes_[k] != kMappedPrefix[k]) return false;
  }
  return true;
}

bool IpAddress::IsUnspecified() const {
  // The mapped prefix is not zero, so for IPv4 only the last four bytes are tested.
  int from = Is4() ? 12 : 0;
  for (int k = from; k < 16; ++k) {
    if (bytes_[k] != 0) return false;
  }
  return true;
}

// The text is made in a buffer and appended once: the access log writes it per request.
void IpAddress::AppendCanonical(std::string& out) const {
  // The longest text is 8 groups of 4 digits and 7 colons, 39 characters; no terminator is stored.
  char text[40];  // "ffff:" x 8 less the last colon
  char* p = text;
  if (Is4()) {
    for (int k = 12; k < 16; ++k) {
      if (k > 12) *p++ = '.';
      p = std::to_chars(p, text + sizeof text, bytes_[k]).ptr;
    }
    out.append(text, p);
    return;
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = static_cast<unsigned>(bytes_[2 * g] << 8 | bytes_[2 * g + 1]);
  int best_start = -1;
  int best_length = 1;  // a lone zero group is not shortened
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    // The strict comparison lets the first of equally long runs win and leaves a single zero group
    // written out.
    if (g - start > best_length) {
      best_start = start;
      best_length = g - start;
    }
  }
  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      *p++ = ':';
      *p++ = ':';
      // The loop's own increment takes the last step. In "2001:db8::1" the run starts at 2 with
      // length 5, so g becomes 6 and then 7.
      g += best_length - 1;
      continue;
    }
    // The group right after the run needs no colon, since "::" already ends in one. Without a run
    // the sum is 0, which g > 0 has ruled out.
    if (g > 0 && g != best_start + best_length) *p++ = ':';
    p = PutHexGroup(p, groups[g]);
  }
  out.append(text, p);
}

std::string IpAddress::ToString() const {
  std::string out;
  AppendCanonical(out);
  return out;
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  // The first separator picks the family, so a mapped address with a dotted tail is still parsed
  // as IPv6.
  std::size_t first = text.find_first_of(".:");
  if (first == std::string_view::npos) return std::nullopt;
  IpAddress::Bytes16 bytes{};
  if (text[first] == '.') {
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    if (!ParseIpv4Into(text, bytes.data() + 12)) return std::nullopt;
    return IpAddress(bytes, true);
  }
  if (!ParseIpv6Into(text, bytes)) return std::nullopt;
  return IpAddress(bytes, false);
}

std::optional<IpRange> IpRange::Parse(std::string_view cidr) {
  std::size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IpAddress> address = ParseIpAddress(cidr.substr(0, slash));
  if (!address) return std::nullopt;
  std::string_view prefix = cidr.substr(slash + 1);
  // At most three digits and no leading zero, so bits cannot overflow.
  if (prefix.empty() || prefix.size() > 3 || (prefix.size() > 1 && prefix[0] == '0')) return std::nullopt;
  int bits = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (address->FromIpv4Text()) {
    if (bits > 32) return std::nullopt;
    // An IPv4 length counts from byte 12, so /8 becomes 104.
    return IpRange(*address, bits + 96, true);
  }
  if (bits > 128) return std::nullopt;
  // A mapped network is treated as IPv4 only if its prefix covers all 96 leading bits.
  return IpRange(*address, bits, address->Is4() && bits >= 96);
}

bool IpRange::Contains(const IpAddress& address) const {
  // Without this test an IPv6 range of length 0 would match every IPv4 address.
  if (address.Is4() != is4_) return false;
  const IpAddress::Bytes16& a = address.Bytes();
  const IpAddress::Bytes16& n = network_.Bytes();
  int whole = prefix_bits_ / 8;
  for (int k = 0; k < whole; ++k) {
    if (a[k] != n[k]) return false;
  }
  int rest = prefix_bits_ % 8;
  // Returning here also avoids reading byte 16 when the prefix is 128 bits.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  // Both sides are masked, because Parse keeps the network's host bits. An IPv4 /12 is 108 bits:
  // 13 whole bytes, rest 4 and mask 0xf0, so 16 and 31 agree in the second part but 32 does not.
  return (a[whole] & mask) == (n[whole] & mask);
}

bool IpRange::ContainsUnspecified() const {
  // The address is chosen by family, since Contains rejects one from the other.
  return Contains(is4_ ? IpAddress::FromIpv4(0, 0, 0, 0) : IpAddress());
}

}  // namespace chirp::web

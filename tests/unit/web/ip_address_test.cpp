/*
 * Checks how addresses and CIDR ranges are read, compared, written and matched, and how a
 * comma-separated proxy chain is reduced to one client address. The tests build on each other's
 * subject: text becomes a sixteen-byte address, a range matches the leading bits of such an
 * address, a proxy set holds ranges, and the chain walk asks the set about one item after another.
 * Tables of cases run through loops, with the input text streamed into the comparison messages so
 * that a failing row can be identified. Two helpers turn text that is expected to parse into
 * values without stopping the test when it does not.
 */
#include "web/ip_address.h"

#include "web/trusted_proxies.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace chirp::web {
namespace {

// A parse failure is recorded with a non-fatal expectation, and the default address stands in, so
// the remaining rows of a table still run. Use it just for text that must parse; tests of
// rejection call ParseIpAddress directly.
IpAddress Address(std::string_view text) {
  std::optional<IpAddress> address = ParseIpAddress(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(IpAddress());
}

// The fallback argument is evaluated on every call, even when the range parsed, so its own text
// has to stay valid: dereferencing an empty optional is undefined.
IpRange Range(std::string_view cidr) {
  std::optional<IpRange> range = IpRange::Parse(cidr);
  EXPECT_TRUE(range.has_value()) << cidr;
  return range.value_or(*IpRange::Parse("::/128"));
}

TEST(ParseIpAddress, ReadsBothFamiliesIntoSixteenBytes) {
  struct Case {
    std::string_view text;
    IpAddress::Bytes16 bytes;
    bool from_ipv4_text;
  } const cases[] = {
      {"1.2.3.4", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, true},
      {"0.0.0.0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}, true},
      {"255.255.255.255", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 255, 255, 255, 255}, true},
      {"::", {}, false},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {"1::", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"2001:DB8::aB:1", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0, 1}, false},
      {"1:2:3:4:5:6:7:8", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}, false},
      {"1::3:4:5:6:7:8", {0, 1, 0, 0, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}, false},
      {"ffff:0fff:00ff:000f::", {0xff, 0xff, 0x0f, 0xff, 0, 0xff, 0, 0x0f, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"::ffff:1.2.3.4", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, false},
      {"::1.2.3.4", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, false},
      {"1:2:3:4:5:6:9.8.7.6", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 9, 8, 7, 6}, false},
      {"1:2:3:4:5::9.8.7.6", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0, 9, 8, 7, 6}, false},
  };
  for (const Case& c : cases) {
    std::optional<IpAddress> address = ParseIpAddress(c.text);
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(address.has_value()) << c.text;
    EXPECT_EQ(address->Bytes(), c.bytes) << c.text;
    EXPECT_EQ(address->FromIpv4Text(), c.from_ipv4_text) << c.text;
  }
}

TEST(ParseIpAddress, RejectsMalformedText) {
  std::string_view const cases[] = {
      "", "localhost", "1234", "abcd",
      // IPv4
      "1.2.3", "1.2.3.4.5", "1.2.3.", ".1.2.3", "1..2.3", "256.1.2.3", "1.2.3.1000", "010.1.2.3",
      "1.2.3.04", "00.1.2.3", "+1.2.3.4", "1.2.3.-4", " 1.2.3.4", "1.2.3.4 ", "1.2.3.4:80", "1.2.3.a",
      "0x1.2.3.4",
      // IPv6
      ":", ":::", "::::", "1::2::3", ":1::", "1:2:3:4:5:6:7:", "1:2:3:4:5:6:7:8:", ":1:2:3:4:5:6:7:8",
      "12345::", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7::8", "::1:2:3:4:5:6:7:8",
      "1:2:3:4::5:6:7:8", "g::", "::1 ", "fe80::1%eth0", "fe80::1%", "[::1]", "1:2:3:4:5:6:7:1.2.3.4",
      "::ffff:1.2.3", "::ffff:1.2.3.4:5", "::ffff:01.2.3.4", "::1.2.3.4.5", "::ffff:1.2.3.4::",
      "1.2.3.4::", "1:2:3:4:5:6::1.2.3.4", "1:2:3:4:5:6:7::1.2.3.4",
  };
  for (std::string_view text : cases) {
    EXPECT_FALSE(ParseIpAddress(text).has_value()) << text;
  }
}

TEST(IpAddress, TellsIpv4MappedAndUnspecifiedAddresses) {
  struct Case {
    std::string_view text;
    bool is4;
    bool unspecified;
  } const cases[] = {
      {"1.2.3.4", true, false},   {"0.0.0.0", true, true},          {"::ffff:0.0.0.0", true, true},
      {"::FFFF:102:304", true, false}, {"::", false, true},         {"::1", false, false},
      {"::fffe:1.2.3.4", false, false}, {"1::ffff:1.2.3.4", false, false}, {"::1.2.3.4", false, false},
      {"1::", false, false},
  };
  for (const Case& c : cases) {
    IpAddress address = Address(c.text);
    EXPECT_EQ(address.Is4(), c.is4) << c.text;
    EXPECT_EQ(address.IsUnspecified(), c.unspecified) << c.text;
  }
  // A default-built address behaves like ::, not like 0.0.0.0.
  EXPECT_TRUE(IpAddress().IsUnspecified());
  EXPECT_FALSE(IpAddress().Is4());
}

// FromIpv4Text differs between the first two addresses compared here, so equality must leave that
// flag out.
TEST(IpAddress, EqualityComparesTheAddressNotTheTextForm) {
  EXPECT_EQ(Address("1.2.3.4"), Address("::ffff:1.2.3.4"));
  EXPECT_EQ(Address("1.2.3.4"), IpAddress::FromIpv4(1, 2, 3, 4));
  EXPECT_EQ(Address("2001:db8::1"), Address("2001:0DB8:0:0:0:0:0:0001"));
  EXPECT_NE(Address("1.2.3.4"), Address("::1.2.3.4"));
  EXPECT_NE(Address("::1"), Address("::"));
}

// Mapped addresses are written in dotted form, others in lower-case hex groups without leading
// zeros. In 1:0:0:2:0:0:0:3 the run of three zero groups is shortened and the earlier run of two
// stays written out.
TEST(IpAddress, WritesTheCanonicalTextForm) {
  struct Case {
    std::string_view text;
    std::string_view canonical;
  } const cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.10.100.0", "255.10.100.0"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::FFFF:102:304", "1.2.3.4"},
      {"::ffff:0:0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::1.2.3.4", "::102:304"},
      {"2001:DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero group stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                 // the longest run wins
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},               // the first of equal runs wins
      {"2001:db8::1:0:0:1", "2001:db8::1:0:0:1"},
      {"0:0:1:0:0:0:0:0", "0:0:1::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"0:1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
      {"abcd:ef01:0a0b:00c0:000d:1000:ffff:fffe", "abcd:ef01:a0b:c0:d:1000:ffff:fffe"},
      {"::fffe:1.2.3.4", "::fffe:102:304"},
  };
  for (const Case& c : cases) {
    IpAddress address = Address(c.text);
    EXPECT_EQ(address.ToString(), c.canonical) << c.text;
    // The text already in the string shows that the canonical form is appended and does not
    // replace it.
    std::string out = "addr=";
    address.AppendCanonical(out);
    EXPECT_EQ(out, "addr=" + std::string(c.canonical)) << c.text;
    // The canonical form reads back as the same address.
    EXPECT_EQ(Address(c.canonical), address) << c.text;
  }
}

// A mapped range of at least 96 bits is turned into an IPv4 range with 96 taken off the prefix:
// 104 becomes 8, and 96 becomes 0. At 95 bits the mapped prefix is no longer fully fixed, so the
// range stays IPv6 and keeps its number.
TEST(IpRange, ParsesCidrTextAndRejectsBadPrefixes) {
  struct Case {
    std::string_view cidr;
    bool is4;
    int prefix;
  } const cases[] = {
      {"10.0.0.0/8", true, 8},       {"0.0.0.0/0", true, 0},        {"1.2.3.4/32", true, 32},
      {"::1/128", false, 128},       {"2001:db8::/32", false, 32},  {"::/0", false, 0},
      {"::ffff:10.0.0.0/104", true, 8}, {"::ffff:0:0/96", true, 0}, {"::ffff:0:0/95", false, 95},
  };
  for (const Case& c : cases) {
    std::optional<IpRange> range = IpRange::Parse(c.cidr);
    ASSERT_TRUE(range.has_value()) << c.cidr;
    EXPECT_EQ(range->Is4(), c.is4) << c.cidr;
    EXPECT_EQ(range->PrefixLength(), c.prefix) << c.cidr;
  }
  // The slash and a plain decimal prefix are both required. Signs, blanks and leading zeros are
  // refused, and the upper limit follows the family: 33 is too long for IPv4, 129 for IPv6.
  std::string_view const rejected[] = {
      "10.0.0.0",  "10.0.0.0/",  "10.0.0.0/33",  "::/129",    "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/08",
      "10.0.0.0/8 ", "10.0.0.0/8/8", "10.0.0/8", "010.0.0.0/8", "::1%lo/128", "/8", "10.0.0.0/1000",
      "10.0.0.0/x",
  };
  for (std::string_view cidr : rejected) {
    EXPECT_FALSE(IpRange::Parse(cidr).has_value()) << cidr;
  }
}

TEST(IpRange, ContainsAddressesWhoseLeadingBitsMatch) {
  struct Case {
    std::string_view cidr;
    std::string_view address;
    bool contained;
  } const cases[] = {
      {"10.0.0.0/8", "10.0.0.0", true},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // a mapped address is an IPv4 address
      {"10.0.0.0/8", "::ffff:a01:203", true},
      {"10.0.0.0/8", "::10.1.2.3", false},
      {"10.1.2.3/8", "10.200.0.1", true},  // host bits in the range text do not matter
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::ffff:1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"0.0.0.0/0", "::", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "1.2.3.4", false},  // an IPv6 range never holds an IPv4 address
      {"::/0", "::ffff:1.2.3.4", false},
      {"::/0", "0.0.0.0", false},
      {"::/96", "::1.2.3.4", true},
      {"::1/128", "::1", true},
      {"::1/128", "::", false},
      {"::1/128", "::2", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/33", "2001:db8:7fff::", true},
      {"2001:db8::/33", "2001:db8:8000::", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"1:2:3:4:5:6:7:8/127", "1:2:3:4:5:6:7:9", true},
      {"1:2:3:4:5:6:7:8/127", "1:2:3:4:5:6:7:a", false},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"::ffff:10.0.0.0/104", "11.0.0.0", false},
      {"::ffff:0:0/95", "1.2.3.4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Range(c.cidr).Contains(Address(c.address)), c.contained) << c.cidr << " " << c.address;
  }
}

TEST(TrustedProxies, ContainsAddressesOfAnyOfItsRanges) {
  constexpr std::string_view kRanges[] = {"10.0.0.0/8", "192.168.0.0/16", "fd00::/8"};
  std::optional<TrustedProxies> trusted = TrustedProxies::Parse(kRanges);
  ASSERT_TRUE(trusted.has_value());
  EXPECT_EQ(trusted->Ranges().size(), 3u);
  EXPECT_TRUE(trusted->Contains(Address("10.1.1.1")));
  EXPECT_TRUE(trusted->Contains(Address("192.168.3.4")));
  EXPECT_TRUE(trusted->Contains(Address("fd12::1")));
  EXPECT_FALSE(trusted->Contains(Address("172.16.0.1")));
  EXPECT_FALSE(trusted->Contains(Address("fe00::1")));

  // A default-built set holds no ranges and so trusts nobody, the unspecified address included.
  EXPECT_FALSE(TrustedProxies().Contains(Address("10.1.1.1")));
  EXPECT_FALSE(TrustedProxies().Contains(IpAddress()));

  // One unreadable range makes the whole list fail; the good range before it is not kept.
  constexpr std::string_view kOneBad[] = {"10.0.0.0/8", "10.0.0.0/33"};
  EXPECT_FALSE(TrustedProxies::Parse(kOneBad).has_value());
}

TEST(TrustedProxies, TrustsAllAddressesWhenARangeHoldsAnUnspecifiedAddress) {
  struct Case {
    std::vector<std::string_view> ranges;
    bool trusts_all;
  } const cases[] = {
      {{}, false},
      {{"10.0.0.0/8", "::1/128"}, false},
      {{"0.0.0.0/0"}, true},
      {{"::/0"}, true},
      {{"10.0.0.0/8", "0.0.0.0/8"}, true},
      {{"0.0.0.0/32"}, true},
      {{"0.0.0.1/32"}, false},
      {{"::/128"}, true},
      {{"::/127"}, true},
      {{"::1/128"}, false},
      {{"1.0.0.0/1"}, true},  // the leading bit of 1.0.0.0 is zero
      {{"128.0.0.0/1"}, false},
      {{"8000::/1"}, false},
      {{"::ffff:0:0/96"}, true},
  };
  for (const Case& c : cases) {
    std::optional<TrustedProxies> trusted = TrustedProxies::Parse(c.ranges);
    ASSERT_TRUE(trusted.has_value());
    EXPECT_EQ(trusted->TrustsAllAddresses(), c.trusts_all) << testing::PrintToString(c.ranges);
  }
}

TEST(ForwardedClient, WalksTheChainBackPastTrustedProxies) {
  constexpr std::string_view kRanges[] = {"10.0.0.0/8", "fd00::/8"};
  const TrustedProxies trusted = TrustedProxies::Parse(kRanges).value();
  struct Case {
    std::string_view value;
    std::optional<std::string_view> client;
  } const cases[] = {
      {"203.0.113.9, 10.0.0.7", "203.0.113.9"},
      {"10.0.0.7", "10.0.0.7"},
      {"junk, 10.0.0.7", std::nullopt},
      {" ::FFFF:203.0.113.9", "::FFFF:203.0.113.9"},
      {"010.1.2.3", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"203.0.113.9", "203.0.113.9"},
      {"203.0.113.9,10.0.0.7,10.0.0.8", "203.0.113.9"},
      {"\t198.51.100.1 ,\t203.0.113.9 , 10.0.0.7\r\n", "203.0.113.9"},  // the last untrusted one
      {"junk, 203.0.113.9, 10.0.0.7", "203.0.113.9"},  // items before the answer are not read
      {"10.0.0.1, 10.0.0.2", "10.0.0.1"},             // all trusted: the first one
      {"2001:DB8::0001, fd00::1", "2001:DB8::0001"},
      {"::ffff:10.0.0.7", "::ffff:10.0.0.7"},
      {"203.0.113.9, ::ffff:10.0.0.7", "203.0.113.9"},  // a mapped proxy is trusted by the IPv4 range
      {"203.0.113.9, 10.0.0.7, junk", std::nullopt},
      {"203.0.113.9, , 10.0.0.7", std::nullopt},
      {",10.0.0.7", std::nullopt},
      {"203.0.113.9,", std::nullopt},
      {"203.0.113.9:80, 10.0.0.7", std::nullopt},
      {"fe80::1%eth0, 10.0.0.7", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ForwardedClient(c.value, trusted), c.client) << '"' << c.value << '"';
  }
  // With no trusted ranges the walk stops at the rightmost item.
  EXPECT_EQ(ForwardedClient("203.0.113.9, 10.0.0.7", TrustedProxies()), "10.0.0.7");
}

}  // namespace
}  // namespace chirp::web

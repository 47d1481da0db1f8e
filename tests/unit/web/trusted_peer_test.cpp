// What a trusted peer's forwarding headers change: the redirect prefix and the client address.
#include <gtest/gtest.h>

#include "main/ping_handler.h"
#include "support/fakes.h"
#include "web/http_service.h"

namespace chirp::testing {
namespace {

web::ServiceSettings TrustingTenSlashEight() {
  web::ServiceSettings settings;
  std::vector<std::string_view> ranges{"10.0.0.0/8"};
  settings.TrustedProxyRanges = *web::TrustedProxies::Parse(ranges);
  return settings;
}

// Offers two ways in: RedirectLocation sends a request through Dispatch, while ClientAddress only
// resets the context and asks it. Both reuse one context within a test, so results must not carry
// over from one request to the next.
class TrustedPeerTest : public ::testing::Test {
 protected:
  TrustedPeerTest() : service_(TrustingTenSlashEight()), context_(service_) {
    web::HandlerList ping;
    ping.Append(CHIRP_STAGE(chirp::PingHandler));
    // Only the path without a final slash is registered, which is why a request for /ping/ is
    // answered with a redirect.
    service_.Routes().Register("GET", "/ping", ping);
  }

  std::string RedirectLocation(const std::string& prefix, web::Peer peer = PeerAt("10.0.0.5", 1234)) {
    ParsedRequest parsed("GET /ping/ HTTP/1.1\r\nHost: x\r\nX-Forwarded-Prefix: " + prefix + "\r\n\r\n", peer);
    FakeResponse response;
    service_.Dispatch(context_, response, parsed.request);
    EXPECT_EQ(response.sent_status, 301);
    return response.SentField("Location");
  }

  // Each field in the argument must bring its own CRLF, because the text added after it is the
  // blank line that ends the head.
  std::string ClientAddress(const std::string& fields, const web::Peer* peer) {
    ParsedRequest parsed("GET /ping HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n");
    // Set after parsing, so the caller decides which peer the context sees. The pointer has to
    // stay valid until ClientAddress returns.
    parsed.request.peer = peer;
    FakeResponse response;
    context_.Reset(response, parsed.request);
    return context_.ClientAddress();
  }
  std::string ClientAddress(const std::string& fields, web::Peer peer = PeerAt("10.0.0.5", 1234)) {
    // The peer is a by-value parameter, so its address remains valid for the whole inner call.
    return ClientAddress(fields, &peer);
  }

  // Must be declared before context_: members are initialised in declaration order, and the
  // context is built from the service.
  web::HttpService service_;
  web::RequestContext context_;
};

TEST_F(TrustedPeerTest, PrefixFromATrustedPeerLeadsTheLocation) {
  CapturedFd out(STDOUT_FILENO);
  EXPECT_EQ(RedirectLocation("/api"), "/api/ping");
  // Read after the first redirect, so one line is expected. It shows the joined path with its
  // double slash, while the Location has a single one.
  EXPECT_EQ(out.Text(), "[CHIRP-debug] redirecting request 301: /api//ping --> /api//ping\n");
  EXPECT_EQ(RedirectLocation("/api/"), "/api/ping");
  EXPECT_EQ(RedirectLocation("/"), "/ping");
  // The same prefix from a peer outside the range has no effect.
  EXPECT_EQ(RedirectLocation("/api", PeerAt("192.0.2.1", 1234)), "/ping");
  // The two UTF-8 bytes C3 and A9 are percent-encoded one by one.
  EXPECT_EQ(RedirectLocation("/caf\xC3\xA9"), "/caf%C3%A9/ping");
}

TEST_F(TrustedPeerTest, PrefixThatIsNotAPathNeverLeavesTheSite) {
  for (const char* prefix : {"evil.example", "//evil.example", "http://evil.example", "http:evil.example", "..", "/../.."}) {
    std::string location = RedirectLocation(prefix);
    // A Location starting with two slashes would name another host, so exactly one leading slash
    // is required.
    EXPECT_TRUE(location.starts_with("/") && !location.starts_with("//")) << prefix << " -> " << location;
    EXPECT_TRUE(location.ends_with("/ping")) << prefix << " -> " << location;
  }
}

TEST_F(TrustedPeerTest, ForwardedForIsBelievedOnlyFromATrustedPeer) {
  struct Case {
    std::string fields;
    std::string expected;
  };
  const Case cases[] = {
      {"X-Forwarded-For: 203.0.113.9, 10.0.0.7\r\n", "203.0.113.9"},
      {"X-Forwarded-For: 10.0.0.7\r\n", "10.0.0.7"},
      {"X-Forwarded-For: junk, 10.0.0.7\r\n", "10.0.0.5"},
      {"X-Forwarded-For: junk, 10.0.0.7\r\nX-Real-IP: 198.51.100.2\r\n", "198.51.100.2"},
      {"X-Forwarded-For:  ::FFFF:203.0.113.9\r\n", "::FFFF:203.0.113.9"},
      {"X-Forwarded-For: 010.1.2.3\r\n", "10.0.0.5"},
      {"X-Real-IP: 2001:DB8::1\r\n", "2001:DB8::1"},
      {"", "10.0.0.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientAddress(c.fields), c.expected) << c.fields;
  EXPECT_EQ(ClientAddress("X-Forwarded-For: 203.0.113.9\r\n", PeerAt("192.0.2.1", 1)), "192.0.2.1");
}

TEST(InTrustedProxyRanges, MappedAddressesMeetOnlyIpv4Ranges) {
  std::vector<std::string_view> ranges{"192.0.2.0/24", "::/0"};
  web::ServiceSettings settings;
  settings.TrustedProxyRanges = *web::TrustedProxies::Parse(ranges);
  web::HttpService service(settings);
  EXPECT_TRUE(service.InTrustedProxyRanges(*web::ParseIpAddress("::ffff:192.0.2.9")));
  EXPECT_FALSE(service.InTrustedProxyRanges(*web::ParseIpAddress("::ffff:198.51.100.1")));
  EXPECT_TRUE(service.InTrustedProxyRanges(*web::ParseIpAddress("2001:db8::1")));
  // A service with default settings trusts no range, not even loopback.
  EXPECT_FALSE(web::HttpService().InTrustedProxyRanges(*web::ParseIpAddress("127.0.0.1")));
}

TEST(IsTrustedPeer, AZonedPeerIsNeverTrusted) {
  std::vector<std::string_view> ranges{"fe80::/10"};
  web::ServiceSettings settings;
  settings.TrustedProxyRanges = *web::TrustedProxies::Parse(ranges);
  web::HttpService service(settings);
  const web::Peer plain = PeerAt("fe80::1", 80);
  // Has the same address as the plain peer and differs only in its zone, so the address range
  // alone must not decide.
  const web::Peer zoned = PeerAt("fe80::1", 80, 2);
  EXPECT_TRUE(service.IsTrustedPeer(&plain));
  EXPECT_FALSE(service.IsTrustedPeer(&zoned));
  EXPECT_FALSE(service.IsTrustedPeer(nullptr));
}

}  // namespace
}  // namespace chirp::testing

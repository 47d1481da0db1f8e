#include "server/endpoint_peer.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "support/fakes.h"
#include "web/http_service.h"

namespace chirp::server {
namespace {

// The client address a service with no trusted proxy shows for a request from `peer`.
std::string ClientAddress(const web::Peer* peer) {
  web::HttpService service;
  web::RequestContext context(service);
  testing::ParsedRequest parsed("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  parsed.request.peer = peer;
  testing::FakeResponse response;
  context.Reset(response, parsed.request);
  return context.ClientAddress();
}

// The connection's endpoint as the server layer hands it over: its text, and the client
// address the access log shows for it.
TEST(PeerOf, TheEndpointsTextAndTheAddressTheAccessLogShows) {
  namespace ip = boost::asio::ip;
  ip::address_v6 zoned = ip::make_address_v6("fe80::1");
  zoned.scope_id(3);
  struct Case {
    ip::tcp::endpoint endpoint;
    std::string text;
    std::string client;
  };
  const Case cases[] = {
      {{ip::make_address("127.0.0.1"), 8080}, "127.0.0.1:8080", "127.0.0.1"},
      {{ip::make_address("::ffff:192.0.2.1"), 1}, "192.0.2.1:1", "192.0.2.1"},
      {{ip::make_address("::1"), 5000}, "[::1]:5000", "::1"},
      {{ip::make_address("2001:0db8:0000:0000:0001:0000:0000:0001"), 1}, "[2001:db8::1:0:0:1]:1", "2001:db8::1:0:0:1"},
      {{ip::make_address("::"), 65535}, "[::]:65535", "::"},
      {{zoned, 80}, "[fe80::1%3]:80", ""},
  };
  for (const Case& c : cases) {
    const web::Peer peer = PeerOf(c.endpoint);
    EXPECT_EQ(peer.Text(), c.text) << c.endpoint;
    EXPECT_EQ(ClientAddress(&peer), c.client) << c.endpoint;
  }
  EXPECT_EQ(ClientAddress(nullptr), "") << "no peer known";
}

}  // namespace
}  // namespace chirp::server

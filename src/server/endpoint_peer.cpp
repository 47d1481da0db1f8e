#include "server/endpoint_peer.h"

namespace chirp::server {

web::Peer PeerOf(const boost::asio::ip::tcp::endpoint& endpoint) {
  web::Peer peer;
  peer.port = endpoint.port();
  boost::asio::ip::address address = endpoint.address();
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    peer.address = web::IpAddress::FromIpv4(b[0], b[1], b[2], b[3]);
  } else {
    boost::asio::ip::address_v6 v6 = address.to_v6();
    // IpAddress keeps IPv4 in the mapped form already, so a mapped peer is its IPv4 self.
    peer.address = web::IpAddress(v6.to_bytes(), false);
    peer.zone = static_cast<std::uint32_t>(v6.scope_id());
  }
  return peer;
}

}  // namespace chirp::server

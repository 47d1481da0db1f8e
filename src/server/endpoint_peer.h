// The peer of a connection as the service sees it, from the socket layer's endpoint.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "web/peer.h"

namespace chirp::server {

// An IPv4-mapped IPv6 address becomes the IPv4 address.
web::Peer PeerOf(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace chirp::server

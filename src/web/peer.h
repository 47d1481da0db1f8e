// The other end of a request's connection as the server layer knows it: an IP address and
// a port, as numbers. Its text is made only where something prints it.
#pragma once

#include <cstdint>
#include <string>

#include "web/ip_address.h"

namespace chirp::web {

struct Peer {
  IpAddress address;  // an IPv4 peer in its mapped form, as IpAddress keeps it
  std::uint16_t port = 0;
  // The IPv6 zone (interface index) of a link-local peer, 0 for none. An address with a
  // zone is only meaningful on its own host: it is neither logged as a client nor trusted.
  std::uint32_t zone = 0;

  // "a.b.c.d:port" for IPv4, "[v6]:port" or "[v6%zone]:port" for IPv6.
  void AppendText(std::string& out) const;
  std::string Text() const;
};

}  // namespace chirp::web

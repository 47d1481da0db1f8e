/*
 * Builds the printed form of a peer by appending to the caller's string, leaving the address
 * digits to IpAddress.
 */
#include "web/peer.h"

#include "base/decimal.h"

namespace chirp::web {

void Peer::AppendText(std::string& out) const {
  if (address.Is4()) {
    address.AppendCanonical(out);
  } else {
    // The brackets keep the colons of the address apart from the one before the port.
    out.push_back('[');
    address.AppendCanonical(out);
    if (zone != 0) {
      out.push_back('%');
      base::AppendDecimal(out, zone);
    }
    out.push_back(']');
  }
  out.push_back(':');
  base::AppendDecimal(out, port);
}

std::string Peer::Text() const {
  std::string out;
  AppendText(out);
  return out;
}

}  // namespace chirp::web

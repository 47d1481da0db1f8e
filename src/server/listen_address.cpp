/*
 * Splits a listen address at its only colon, which must come first, and turns the rest into a
 * port, by arithmetic when it is all digits and through the system's service database otherwise.
 * Each failure comes back as a "listen" error, and the caller's port is written only on success.
 */
#include "server/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <string>

namespace chirp::server {

namespace {

base::ErrorPtr ListenError(std::string_view address, std::string detail) {
  return std::make_shared<base::NetOpError>("listen", std::string(address), base::MakeError(std::move(detail)));
}

}  // namespace

base::ErrorPtr ResolveListenPort(std::string_view address, std::uint16_t& port) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return ListenError(address, "address " + std::string(address) + ": missing port in address");
  if (address.find(':') != colon) {
    return ListenError(address, "address " + std::string(address) + ": too many colons in address");
  }
  if (colon != 0) {
    return ListenError(address, "address " + std::string(address) + ": only all local addresses can be listened on");
  }
  std::string_view text = address.substr(colon + 1);
  if (text.empty()) return ListenError(address, "address " + std::string(address) + ": missing port in address");

  bool digits = true;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    std::uint32_t value = 0;
    for (char c : text) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so the value never passes 655359 and cannot wrap however long
      // the text: "70000" is refused at its fifth digit.
      if (value > 65535) return ListenError(address, "address " + std::string(text) + ": invalid port");
    }
    port = static_cast<std::uint16_t>(value);
    return nullptr;
  }

  std::string name(text);
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  // An unknown name can return 0 with a null result, so both are tested.
  if (getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return ListenError(address, "lookup tcp/" + name + ": unknown port");
  }
  // The service entry holds its port in network byte order.
  port = ntohs(static_cast<std::uint16_t>(found->s_port));
  return nullptr;
}

}  // namespace chirp::server

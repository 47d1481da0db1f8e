/*
 * Checks how a listen address becomes a port: digits are taken as a number up to 65535, other text
 * is looked up as a service name, and a failure must carry the expected words.
 */
#include "server/listen_address.h"

#include <gtest/gtest.h>

namespace chirp::server {
namespace {

TEST(ResolveListenPort, DigitsUpTo65535OrAServiceName) {
  struct Case {
    std::string address;
    int port;  // -1: an error whose message holds `error`
    std::string error;
  };
  const Case cases[] = {
      {":8080", 8080, ""},   {":0", 0, ""},        {":65535", 65535, ""},     {":0080", 80, ""},
      {":http", 80, ""},     {":65536", -1, "listen tcp :65536: address 65536: invalid port"},
      {":70000", -1, "invalid port"},  // a C library lookup would wrap this to 4464
      {":99999999999999999999999", -1, "invalid port"}, {":nosuch", -1, "listen tcp :nosuch: lookup tcp/nosuch: unknown port"},
      {":1:2", -1, "too many colons"}, {":-1", -1, "unknown port"}, {": 80", -1, "unknown port"},
  };
  for (const Case& c : cases) {
    // No case expects port 1, so a success that leaves `port` unwritten fails the comparison
    // below.
    std::uint16_t port = 1;
    base::ErrorPtr error = ResolveListenPort(c.address, port);
    if (c.port >= 0) {
      EXPECT_EQ(error, nullptr) << c.address << ": " << error->Message();
      EXPECT_EQ(port, c.port) << c.address;
    } else {
      // Stops here on null, since the next line dereferences the error.
      ASSERT_NE(error, nullptr) << c.address;
      EXPECT_NE(error->Message().find(c.error), std::string::npos) << error->Message();
    }
  }
}

}  // namespace
}  // namespace chirp::server

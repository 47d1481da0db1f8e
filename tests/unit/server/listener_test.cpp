// The listening socket hands its options to every socket it accepts, so that none costs a
// system call per connection: here the bounded send buffer.
#include "server/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace chirp::server {
namespace {

TEST(ListenerTest, AnAcceptedSocketHasTheBoundedSendBufferTheKernelDoesNotGrow) {
  int listener = -1;
  ASSERT_EQ(Listen("localhost:0", 0, false, listener), nullptr);
  sockaddr_in6 bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);

  const int client = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  to.sin6_port = bound.sin6_port;
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);

  // A client that never reads: the server's side sends until the kernel takes no more.
  const std::string bytes(64 * 1024, 'x');
  while (send(accepted, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  int size = 0;
  socklen_t size_length = sizeof size;
  ASSERT_EQ(getsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &size, &size_length), 0);
  // The kernel doubles what is set, for its own bookkeeping.
  EXPECT_EQ(size, 2 * kSendBufferBytes);

  close(accepted);
  close(client);
  close(listener);
}

}  // namespace
}  // namespace chirp::server

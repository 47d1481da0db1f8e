// Readiness for a service manager: with NOTIFY_SOCKET naming a datagram socket, chirp sends
// "READY=1" there once, when its port already accepts connections, and never when
// listening fails. The test owns the socket, as systemd does for a Type=notify unit.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "e2e/chirp_fixture.h"

namespace chirp::testing {
namespace {

class NotifySocket {
 public:
  NotifySocket() {
    char folder[] = "/tmp/chirp-notify-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    path_ = folder_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Bound() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // The next datagram, or nothing when none comes within the timeout.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
};

TEST(Readiness, ReadyIsSentOnceWhenThePortAlreadyAccepts) {
  NotifySocket notify;
  ASSERT_TRUE(notify.Bound());
  int port = FreePort();
  Process chirp(ProcessOptions{
      CHIRP_BINARY, {{"PORT", std::to_string(port)}, {"CHIRP_MODE", "release"}, {"NOTIFY_SOCKET", notify.Path()}}});
  auto message = notify.Receive(5s);
  ASSERT_TRUE(message) << "no readiness message; stderr: " << chirp.Stderr();
  // One try, no retrying: the message promises the port is open.
  Client client(port);
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(*message, "READY=1");
  client.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"message":"pong"})");
  EXPECT_FALSE(notify.Receive(300ms)) << "a second message";
  EXPECT_EQ(chirp.Stdout().substr(0, 8), "hello 5\n");
  EXPECT_EQ(chirp.Stderr(), "");
}

TEST(Readiness, AFailedListenSendsNothing) {
  NotifySocket notify;
  ASSERT_TRUE(notify.Bound());
  int port = FreePort();
  auto holder = StartChirp(port);
  Process chirp(ProcessOptions{
      CHIRP_BINARY, {{"PORT", std::to_string(port)}, {"CHIRP_MODE", "release"}, {"NOTIFY_SOCKET", notify.Path()}}});
  EXPECT_EQ(chirp.Wait(), 1);
  EXPECT_FALSE(notify.Receive(100ms));
}

}  // namespace
}  // namespace chirp::testing

// chirp under an address-space limit (ulimit -v, systemd's LimitAS=): its bound on request
// input is half of what the limit leaves once its own mappings and its loops' stacks are
// made, so large unfinished heads past it are shed with a 503 and chirp serves on. (It took
// half the machine's memory as its bound, and a failed allocation aborted it.)
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "e2e/chirp_fixture.h"
#include "support/requests.h"

namespace chirp::testing {
namespace {

// The calling process's soft address-space limit while it lives: a child started meanwhile
// inherits it.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(std::uint64_t bytes) {
    getrlimit(RLIMIT_AS, &saved_);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    set_ = setrlimit(RLIMIT_AS, &limited) == 0;
  }
  ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved_); }
  bool Set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

TEST(AddressSpaceLimit, BoundsTheInputToHalfWhatItLeavesAndHeadsPastThatAreShed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime maps terabytes of shadow memory: no such limit leaves it room to start";
#endif
  constexpr std::uint64_t kLimit = 300ull << 20;
  int port = 0;
  std::unique_ptr<Process> chirp;
  {
    AddressSpaceLimit limit(kLimit);
    ASSERT_TRUE(limit.Set());
    chirp = StartChirpOnFreePort(port);
  }
  Client steady(port);
  const std::string full = HeadOfSize(1000000);
  const std::string unfinished = full.substr(0, full.size() - 2);  // without the blank line
  constexpr char kNotice[] = "http: request input reached its memory bound of ";
  // Heads held until one is shed: a bound taken from the machine's memory is never reached.
  std::vector<std::unique_ptr<Client>> holders;
  while (holders.size() < 2 * (kLimit >> 20) && chirp->Stderr().find(kNotice) == std::string::npos &&
         !chirp->Wait(0ms)) {
    holders.push_back(std::make_unique<Client>(port));
    SendUntilStalled(*holders.back(), unfinished, 0, 2s);
  }
  ASSERT_TRUE(chirp->WaitForStderr(kNotice)) << "no shed among " << holders.size() << " heads of 1 MB; stderr: "
                                             << chirp->Stderr();
  const std::string err = chirp->Stderr();
  const std::uint64_t bound = std::stoull(err.substr(err.find(kNotice) + sizeof kNotice - 1));
  EXPECT_LT(bound, kLimit / 2) << "less than half the limit: the process's own mappings are taken off first";
  EXPECT_GT(bound, kLimit / 8) << err;

  steady.Send(kPing);
  const auto answer = steady.Read();
  ASSERT_TRUE(answer) << "chirp ended: " << chirp->Stderr();
  EXPECT_EQ(answer->status, 200);
  const auto fresh = Exchange(port, kPing);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
}

}  // namespace
}  // namespace chirp::testing

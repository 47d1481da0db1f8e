// Makes the calling process, and every program it goes on to run, see io_uring_setup fail
// with EPERM, as under a container runtime's or a hardened host's seccomp policy. The
// server then serves on its epoll back end; the tests use this to run on both. The same
// filter, given other calls, makes a system call fail where no input could make it fail.
#pragma once

#include <initializer_list>

namespace chirp::testing {

// Set in the environment of a test run (to any value) to have the servers it starts refused
// io_uring. Read by the test harness only.
inline constexpr const char* kWithoutIoUringVariable = "CHIRP_TEST_WITHOUT_IO_URING";

// Installs the seccomp filter; false when the kernel refused it.
bool RefuseIoUring();

// A system call (its number) and the errno it fails with.
struct Refusal {
  long call;
  int error;
};
// Installs a seccomp filter under which each of `calls` fails with its errno; false when the
// kernel refused it.
bool RefuseSyscalls(std::initializer_list<Refusal> calls);

}  // namespace chirp::testing

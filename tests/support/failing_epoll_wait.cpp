// failing_epoll_wait PROGRAM [ARGUMENT ...]: runs the program with io_uring refused and every
// epoll wait failing with EINVAL, as a loop whose readiness set broke would see it, so that a
// server serves on its epoll back end and its loops meet a failed wait at once.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/io_uring_refusal.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: failing_epoll_wait PROGRAM [ARGUMENT ...]\n");
    return 2;
  }
  if (!chirp::testing::RefuseSyscalls({{__NR_io_uring_setup, EPERM},
                                       {__NR_epoll_wait, EINVAL},
                                       {__NR_epoll_pwait, EINVAL},
                                       {__NR_epoll_pwait2, EINVAL}})) {
    std::perror("failing_epoll_wait: seccomp");
    return 1;
  }
  execvp(argv[1], argv + 1);
  std::perror("failing_epoll_wait: exec");
  return 127;
}

// without_io_uring PROGRAM [ARGUMENT ...]: runs the program with io_uring_setup refused, so
// that a server started by a script (the soak, the benchmarks) serves on its epoll back end.
#include <unistd.h>

#include <cstdio>

#include "support/io_uring_refusal.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: without_io_uring PROGRAM [ARGUMENT ...]\n");
    return 2;
  }
  if (!chirp::testing::RefuseIoUring()) {
    std::perror("without_io_uring: seccomp");
    return 1;
  }
  execvp(argv[1], argv + 1);
  std::perror("without_io_uring: exec");
  return 127;
}

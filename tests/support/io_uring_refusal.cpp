/*
 * Builds a classic BPF program that compares each system call's number with a list, and installs
 * it through prctl; a listed call returns its errno without running, and the rest pass.
 */
#include "support/io_uring_refusal.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace chirp::testing {

namespace {
#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture value for this machine"
#endif
}  // namespace

bool RefuseSyscalls(std::initializer_list<Refusal> calls) {
  // Call numbers differ between architectures, so a call from another one is allowed before its
  // number is looked at.
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const Refusal& refusal : calls) {
    // A match falls through to the errno return; otherwise one instruction is skipped, with the
    // number still loaded for the next comparison.
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(refusal.call), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (refusal.error & SECCOMP_RET_DATA)));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  // The kernel copies the program during prctl, so the local vector need not outlive it.
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  // Without privileges a filter may only be installed once the process can gain none.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

bool RefuseIoUring() { return RefuseSyscalls({{__NR_io_uring_setup, EPERM}}); }

}  // namespace chirp::testing

#include "main/process_setup.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace chirp {

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Refused only when the hard limit is above what the kernel allows a process (nr_open);
  // the soft limit then stays, and the accept back-off covers its running out as before.
  setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

// Re-raising would be dropped again for an init, so the handler ends the process itself.
void EndAsTheDefaultWould(int signal) { _exit(128 + signal); }

}  // namespace

void EndOnTerminationAsInit() {
  if (getpid() != 1) return;
  struct sigaction action {};
  action.sa_handler = EndAsTheDefaultWould;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace chirp

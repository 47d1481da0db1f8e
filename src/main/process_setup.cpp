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

void EndOnSignalsAsInit() {
  if (getpid() != 1) return;
  // The signals whose default action ends the process, but for the faults (SIGSEGV, SIGBUS,
  // SIGFPE, SIGILL, SIGTRAP, SIGSYS) and SIGABRT. SIGPIPE is ignored by the program anyway.
  // SIGQUIT, SIGXCPU and SIGXFSZ would also dump core by default; ending with their status
  // is what matters to a container's supervisor.
  static constexpr int kEnding[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGVTALRM,
                                    SIGPROF, SIGIO,   SIGPWR,    SIGSTKFLT, SIGXCPU, SIGXFSZ};
  struct sigaction action {};
  action.sa_handler = EndAsTheDefaultWould;
  sigemptyset(&action.sa_mask);
  auto end_on = [&action](int signal) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    sigaction(signal, &action, nullptr);
  };
  for (int signal : kEnding) end_on(signal);
  // The C library keeps the lowest real-time signals for itself; SIGRTMIN is above them.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) end_on(signal);
}

}  // namespace chirp

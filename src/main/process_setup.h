// What the process arranges with the system before it serves: enough descriptors for its
// connections, and an end on every terminating signal even where it runs as a PID
// namespace's init.
#pragma once

namespace chirp {

// Raises the soft descriptor limit to the hard one. Login and service managers start
// programs at 1024 soft with a far higher hard limit, and asking for the rest is the
// program's own job; an idle connection costs little, a descriptor is what runs out.
void RaiseDescriptorLimit();

// The program is meant to end by the system's default action on every signal whose default
// is to end a process (SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, the real-time signals and
// the rest). As PID 1 (the first process of a container) that default never happens, since
// the kernel drops signals an init has no handler for; there, handlers do what the default
// would: end at once with status 128 + signal. The fault signals and SIGABRT keep their
// default, which the kernel does carry out for an init's own faults, so crashes still reach
// the sanitizers and core dumps. A signal whose disposition is not the default at this
// point (ignored by the parent, or taken by a runtime) is left as it is. Elsewhere nothing
// is installed.
void EndOnSignalsAsInit();

}  // namespace chirp

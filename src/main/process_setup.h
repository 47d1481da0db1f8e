// What the process arranges with the system before it serves: enough descriptors for its
// connections, and an end on SIGTERM and SIGINT even where it runs as a PID namespace's init.
#pragma once

namespace chirp {

// Raises the soft descriptor limit to the hard one. Login and service managers start
// programs at 1024 soft with a far higher hard limit, and asking for the rest is the
// program's own job; an idle connection costs little, a descriptor is what runs out.
void RaiseDescriptorLimit();

// The program is meant to end by the system's default action on SIGTERM and SIGINT. As
// PID 1 (the first process of a container) that default never happens, since the kernel
// drops signals an init has no handler for; there, handlers do what the default would:
// end at once with status 128 + signal. Elsewhere nothing is installed.
void EndOnTerminationAsInit();

}  // namespace chirp

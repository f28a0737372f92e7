// Learning that a child has ended from a descriptor, so that the wait for its
// exit sits in the same poll as its pipes instead of a loop of short sleeps.
#pragma once

#include <sys/types.h>

#include "base/fd.h"

namespace zelto {

// A descriptor that polls readable once child `pid` has ended, after which
// waitpid(pid) returns at once. Invalid when the system gives none (out of
// descriptors, or a kernel without process descriptors): the caller then has
// to look for the exit itself.
UniqueFd watch_exit(pid_t pid);

// Waits, blocking, until child `pid` has ended and waitid reports it, and
// leaves it unreaped. True once it has ended; false at once when `pid` is no
// unreaped child of ours. For a child that an exit watch can no longer see
// (ESRCH on macOS) but that the system does not yet report as ended: XNU takes
// an exiting process out of kqueue's view before its end is reported to
// wait. The reap that follows would wait for that same moment, so this adds
// no wait of its own, only the order in which the log learns of the end.
bool wait_until_ended(pid_t pid);

}  // namespace zelto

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

}  // namespace zelto

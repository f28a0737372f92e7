// The reference server compiled as C++ and linked with the C++ runtime, as the
// daemon is: the floor of the daemon's idle memory.
#include "ref_server.c"

// A clean stop on SIGTERM (launchd's stop: the item switched off under
// Background Items, an uninstall, a shutdown) or SIGINT. The handler records
// the signal and puts /dev/null in the place of the listening socket. A loop
// blocked in accept or poll, or just about to block there, then fails at once
// on a descriptor that is no socket and looks at the record: a request under
// way is finished first, no stop is lost, and the idle loop blocks in accept
// alone, with no second descriptor to poll on every request.
#pragma once

#include <string>

#include "result.h"

namespace zelto {

// Installs the handler of SIGTERM and SIGINT (with sigaction, SA_RESTART).
// Call it once, before any child is started. On an error nothing is installed.
Status install_stop_signals();

// From now on a stop signal also replaces `listener` with /dev/null, kept
// close-on-exec. -1 ends that: call it before the listener is closed, so that
// a later signal cannot replace a descriptor that has taken its number.
void stop_wakes(int listener);

// The first stop signal that arrived, 0 when none did yet.
int received_stop_signal();

// The log line of a stop: "stopped by signal 15 (SIGTERM)".
std::string describe_stop(int signal);

}  // namespace zelto

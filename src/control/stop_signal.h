// A clean stop on SIGTERM (launchd's stop: the item switched off under
// Background Items, an uninstall, a shutdown) or SIGINT. The handler only
// writes the signal's number into a pipe whose read end the loop polls beside
// the listener: a signal that arrives while a request is served, or just
// before the loop blocks, waits there until the loop looks, so the request is
// finished first and no stop is lost.
#pragma once

#include <string>

#include "result.h"

namespace zelto {

// Creates the pipe and installs the handler of SIGTERM and SIGINT (with
// sigaction, SA_RESTART). Returns the read end: close-on-exec, non-blocking,
// readable once a stop signal arrived, open until the process ends. Call it
// once, before any child is started.
Result<int> install_stop_signals();

// The first stop signal that `stop_fd` holds, 0 when none arrived yet. Never blocks.
int received_stop_signal(int stop_fd);

// The log line of a stop: "stopped by signal 15 (SIGTERM)".
std::string describe_stop(int signal);

}  // namespace zelto

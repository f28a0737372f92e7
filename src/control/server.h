#pragma once

namespace zelto {

// Binds SOCKET_PATH (mode 0660 and root:admin once chown succeeded, else
// 0600) and serves connections one at a time for ever. Exits the process with
// status 1 when the socket cannot be created.
[[noreturn]] void run_daemon();

// True when the loop must pause before it polls again: poll failed for a
// reason other than EINTR, or the listener reports POLLERR, POLLHUP or
// POLLNVAL. Either may persist, and the loop would spin on a whole core.
bool poll_wants_pause(int polled, int poll_errno, short listener_revents);

}  // namespace zelto

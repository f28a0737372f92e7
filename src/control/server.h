#pragma once

namespace zelto {

// Binds SOCKET_PATH (mode 0660 and root:admin once chown succeeded, else
// 0600) and serves connections one at a time until SIGTERM or SIGINT. Then it
// finishes the request being served, closes and removes the socket, ends the
// route monitor, restores the host as "down" does if a tunnel is recorded,
// logs the stop and exits the process with status 0. Exits with status 1 when
// the socket cannot be created.
[[noreturn]] void run_daemon();

// True when the loop must pause before it polls again: poll failed for a
// reason other than EINTR, or the listener reports POLLERR, POLLHUP or
// POLLNVAL. Either may persist, and the loop would spin on a whole core.
bool poll_wants_pause(int polled, int poll_errno, short listener_revents);

}  // namespace zelto

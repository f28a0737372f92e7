#pragma once

namespace zelto {

// Binds SOCKET_PATH (mode 0660 and root:admin once chown succeeded, else
// 0600) and serves connections one at a time for ever. Exits the process with
// status 1 when the socket cannot be created.
[[noreturn]] void run_daemon();

}  // namespace zelto

#pragma once

namespace zelto {

// Binds SOCKET_PATH (mode 0660, root:admin) and serves connections one at a
// time for ever. Exits the process with status 1 when the socket cannot be
// created.
[[noreturn]] void run_daemon();

}  // namespace zelto

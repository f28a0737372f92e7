#pragma once

namespace zelto {

// Deletes the routes recorded in STATE_FILE as bound to its interface (before
// wireguard-go goes: by destination once route(8) no longer knows the
// interface), stops every wireguard-go, restores DNS servers and search
// domains, removes every endpoint host route of ours recorded in STATE_FILE
// (never the user's own), and deletes CONF_FILE,
// TUN_NAME_FILE and FOLLOW_FILE. STATE_FILE goes only once every restore
// succeeded (restore_dns: a restore that exits non-zero is run once more);
// otherwise it is replaced by a record, marked unfinished, of what is still
// to be restored, without the services that two listings naming other
// services in a row no longer list (restore_dns), and a STATE_FILE that could not be read stays as it is. It cannot fail:
// what it could not do is logged and left for the next "down", recovery or
// start-up.
void down();

}  // namespace zelto

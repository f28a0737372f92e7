#pragma once

namespace zelto {

// Stops every wireguard-go, restores DNS servers and search domains, removes
// every endpoint host route recorded in STATE_FILE, and deletes CONF_FILE,
// TUN_NAME_FILE and FOLLOW_FILE. STATE_FILE goes only once every restore
// succeeded (restore_dns: a restore that exits non-zero is run once more);
// otherwise it is replaced by a record, marked unfinished, of what is still
// to be restored, without the services that networksetup no longer lists,
// and a STATE_FILE that could not be read stays as it is. It cannot fail:
// what it could not do is logged and left for the next "down", recovery or
// start-up.
void down();

}  // namespace zelto

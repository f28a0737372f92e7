#pragma once

namespace zelto {

// Stops every wireguard-go, restores DNS servers and search domains, removes
// the endpoint host route recorded in STATE_FILE, and deletes CONF_FILE,
// TUN_NAME_FILE and FOLLOW_FILE. STATE_FILE goes only once every restore
// command was started and ended within its bound; otherwise it is replaced by
// a record, marked unfinished, of what is still to be restored, and a
// STATE_FILE that could not be read stays as it is. It cannot fail: what it
// could not do is logged and left for the next "down", recovery or start-up.
void down();

}  // namespace zelto

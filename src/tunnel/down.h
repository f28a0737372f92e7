#pragma once

#include "result.h"

namespace zelto {

// Stops every wireguard-go, restores DNS servers and search domains, removes the endpoint host route
// recorded in STATE_FILE, then deletes CONF_FILE, STATE_FILE, TUN_NAME_FILE
// and FOLLOW_FILE.
// Best effort throughout: always succeeds.
Status down();

}  // namespace zelto

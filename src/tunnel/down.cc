#include "tunnel/down.h"

#include <unistd.h>

#include <optional>
#include <utility>

#include "exec/run.h"
#include "log/log.h"
#include "netsettings/dns.h"
#include "netsettings/routes.h"
#include "netsettings/state.h"
#include "paths.h"

namespace zelto {
namespace {

// Runs every restore of `state` but the routes bound to its interface, which
// `left` already holds, and gives back what is still to be restored
// (restore_dns). The user's own host routes are no longer of interest.
void restore(const SavedState& state, SavedState& left) {
  SavedDns dns = restore_dns({state.dns_backup, state.search_backup, state.unlisted});
  left.dns_backup = std::move(dns.servers);
  left.search_backup = std::move(dns.search_domains);
  left.unlisted = std::move(dns.unlisted);
  for (const std::vector<std::string>* endpoints : {&state.endpoints, &state.old_endpoints}) {
    for (const std::string& endpoint : *endpoints) {
      if (!delete_endpoint_route(endpoint)) left.endpoints.push_back(endpoint);
    }
  }
}

bool nothing_left(const SavedState& left) {
  return left.dns_backup.empty() && left.search_backup.empty() && left.endpoints.empty() && left.routes.empty();
}

}  // namespace

void down() {
  // Read before anything runs and removed after everything ran: whatever the
  // record holds is used once, even if the daemon is killed half-way.
  const Result<std::optional<SavedState>> state = read_state();
  const bool recorded = state.ok() && state.value();
  SavedState left;
  if (recorded) {
    left = {state.value()->interface, {}, {}, {}, false};
    // Bound to the interface while wireguard-go still serves it.
    left.routes = delete_interface_routes(state.value()->interface, state.value()->routes);
  }
  (void)run_pkill({"-f", "wireguard-go"});
  if (recorded) restore(*state.value(), left);
  for (const char* path : {CONF_FILE, TUN_NAME_FILE, FOLLOW_FILE, FOLLOW_TEMP_FILE}) ::unlink(path);
  if (!state.ok()) {
    log_error("down: the state record cannot be read; it stays for the next try: " + state.error());
    return;
  }
  if (!nothing_left(left)) {
    // The next "down", recovery or start-up tries again with what is left.
    log_error("down: not everything was restored; the record of what is left stays for the next try");
    if (Status saved = save_state(left); !saved.ok()) log_error("down: the record of what is left could not be saved: " + saved.error());
    return;
  }
  ::unlink(STATE_FILE);
  ::unlink(STATE_TEMP_FILE);
}

}  // namespace zelto

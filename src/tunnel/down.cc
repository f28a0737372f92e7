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

// Runs every restore of `state` and gives back what is still to be restored
// (restore_dns).
SavedState restore(const SavedState& state) {
  SavedState left{state.interface, {}, {}, {}, false};
  SavedDns dns = restore_dns({state.dns_backup, state.search_backup});
  left.dns_backup = std::move(dns.servers);
  left.search_backup = std::move(dns.search_domains);
  for (const std::string& endpoint : state.endpoints) {
    if (!delete_endpoint_route(endpoint)) left.endpoints.push_back(endpoint);
  }
  return left;
}

bool nothing_left(const SavedState& left) { return left.dns_backup.empty() && left.search_backup.empty() && left.endpoints.empty(); }

}  // namespace

void down() {
  // Read before anything runs and removed after everything ran: whatever the
  // record holds is used once, even if the daemon is killed half-way.
  const Result<std::optional<SavedState>> state = read_state();
  (void)run_pkill({"-f", "wireguard-go"});
  const SavedState left = state.ok() && state.value() ? restore(*state.value()) : SavedState{};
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

#include "tunnel/down.h"

#include <unistd.h>

#include <optional>

#include "exec/run.h"
#include "log/log.h"
#include "netsettings/dns.h"
#include "netsettings/routes.h"
#include "netsettings/state.h"
#include "paths.h"

namespace zelto {
namespace {

// Runs every restore of `state` and gives back what is still to be restored:
// the entries whose command could not be started or outlived its bound.
SavedState restore(const SavedState& state) {
  SavedState left{state.interface, {}, {}, {}, false};
  const auto restore_each = [](const DnsBackup& saved, auto restore_args, DnsBackup& still_left) {
    for (const auto& [service, saved_value] : saved) {
      const RunResult restored = run(NETWORKSETUP, restore_args(service, saved_value));
      if (!restored.ok() && restored.error_kind() == ErrorKind::unknown) still_left.emplace(service, saved_value);
    }
  };
  restore_each(state.dns_backup, restore_dns_args, left.dns_backup);
  restore_each(state.search_backup, restore_search_args, left.search_backup);
  if (!delete_endpoint_route(state.endpoint_host)) left.endpoint_host = state.endpoint_host;
  return left;
}

bool nothing_left(const SavedState& left) { return left.dns_backup.empty() && left.search_backup.empty() && left.endpoint_host.empty(); }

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

#include "tunnel/down.h"

#include <unistd.h>

#include <optional>

#include "exec/run.h"
#include "netsettings/dns.h"
#include "netsettings/routes.h"
#include "netsettings/state.h"
#include "paths.h"

namespace zelto {

Status down() {
  // Read before anything runs and removed after everything ran: whatever the
  // record holds is used once, even if the daemon is killed half-way.
  const std::optional<SavedState> state = load_state();
  (void)run(PKILL, {"-f", "wireguard-go"});
  if (state) {
    for (const auto& [service, saved_value] : state->dns_backup) {
      (void)run(NETWORKSETUP, restore_dns_args(service, saved_value));
    }
    for (const auto& [service, saved_value] : state->search_backup) {
      (void)run(NETWORKSETUP, restore_search_args(service, saved_value));
    }
    delete_endpoint_route(state->endpoint_host);
  }
  for (const char* path : {CONF_FILE, STATE_FILE, TUN_NAME_FILE, STATE_TEMP_FILE, FOLLOW_FILE, FOLLOW_TEMP_FILE}) {
    ::unlink(path);
  }
  return Ok{};
}

}  // namespace zelto

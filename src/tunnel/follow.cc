#include "tunnel/follow.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "exec/fd.h"
#include "exec/run.h"
#include "netsettings/dns.h"
#include "netsettings/routes.h"
#include "netsettings/state.h"
#include "paths.h"
#include "tunnel/down.h"

namespace zelto {
namespace {

// Deletes the old host route before the new address is recorded, and records
// it before the new route is added: killed at any moment, STATE_FILE names
// every host route of ours. False when the record could not be written; the
// new route is then not added.
bool move_endpoint_route(SavedState& state, const std::string& endpoint, const std::string& gateway) {
  delete_endpoint_route(state.endpoint_host);
  if (endpoint != state.endpoint_host) {
    state.endpoint_host = endpoint;
    if (!save_state(state).ok()) return false;
  }
  if (!gateway.empty()) add_endpoint_route(endpoint, gateway);
  return true;
}

}  // namespace

std::string format_follow_record(const FollowRecord& record) {
  std::string out = record.gateway + "\n";
  for (const std::string& server : record.dns) out += server + "\n";
  return out;
}

FollowRecord parse_follow_record(std::string_view bytes) {
  FollowRecord record;
  if (!is_valid_utf8(bytes)) return record;
  const std::vector<std::string_view> lines = split_lines(bytes);
  if (lines.empty()) return record;
  record.gateway = lines.front();
  record.dns.assign(lines.begin() + 1, lines.end());
  return record;
}

void save_follow_record(const FollowRecord& record) {
  // Whatever a killed daemon left at the temporary name, a link included,
  // goes first: the new record is only ever written into a file of its own.
  ::unlink(FOLLOW_TEMP_FILE);
  UniqueFd fd = open_cloexec(FOLLOW_TEMP_FILE, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!fd.valid()) return;
  const bool written = write_all(fd.get(), format_follow_record(record));
  fd.reset();
  if (!written || ::rename(FOLLOW_TEMP_FILE, FOLLOW_FILE) != 0) ::unlink(FOLLOW_TEMP_FILE);
}

FollowRecord load_follow_record() {
  const Result<std::string> bytes = read_state_dir_file(FOLLOW_FILE);
  return bytes.ok() ? parse_follow_record(bytes.value()) : FollowRecord{};
}

bool tunnel_recorded() { return load_state().has_value(); }

TunnelCheck check_tunnel() {
  const Result<std::string> name = read_state_dir_text(TUN_NAME_FILE);
  const std::string interface = name.ok() ? std::string(trim(name.value())) : std::string();
  if (interface.empty()) return {TunnelHealth::gone, {}, {}};
  RunResult endpoints = run(tool("wg"), {"show", interface, "endpoints"});
  if (!endpoints.ok()) return {TunnelHealth::unanswered, interface, {}};
  return {TunnelHealth::alive, interface, std::move(endpoints).value()};
}

void follow_network(const TunnelCheck& check) {
  std::optional<SavedState> state = load_state();
  if (!state) return;
  FollowRecord record = load_follow_record();
  // wg may show no endpoint for a moment; the routed one stays then.
  const std::string endpoint = endpoint_from_wg_show(check.endpoints).value_or(state->endpoint_host);
  std::string gateway;
  if (is_numeric_address(endpoint)) gateway = default_gateway(is_ipv6_host(endpoint)).value_or("");
  if (endpoint != state->endpoint_host || gateway != record.gateway) {
    if (!move_endpoint_route(*state, endpoint, gateway)) return;
    record.gateway = gateway;
    save_follow_record(record);
  }
  if (!record.dns.empty()) (void)set_dns(record.dns, *state);
}

void recover() { (void)down(); }

}  // namespace zelto

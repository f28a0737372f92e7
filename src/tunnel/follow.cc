#include "tunnel/follow.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/fd.h"
#include "base/text.h"
#include "exec/run.h"
#include "log/log.h"
#include "netsettings/dns.h"
#include "netsettings/state.h"
#include "netsettings/state_dir.h"
#include "paths.h"
#include "tunnel/conf.h"
#include "tunnel/down.h"

namespace zelto {
namespace {

// A numeric address as bytes: 4 for IPv4, 16 for IPv6; a "%scope" is dropped.
struct Address {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  std::size_t size() const { return family == AF_INET ? 4 : 16; }
  bool operator==(const Address&) const = default;
};

std::optional<Address> parse_address(std::string_view text) {
  const std::string host(text.substr(0, text.find('%')));
  Address address;
  if (::inet_pton(AF_INET, host.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
  } else if (::inet_pton(AF_INET6, host.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return address;
}

bool bytes_start(const Address& a, std::initializer_list<unsigned char> prefix) {
  return std::equal(prefix.begin(), prefix.end(), a.bytes.begin());
}

bool is_special(const Address& a) {
  const auto all = [&](unsigned char value) {
    return std::all_of(a.bytes.begin(), a.bytes.begin() + static_cast<long>(a.size()),
                       [&](unsigned char b) { return b == value; });
  };
  if (a.family == AF_INET) return a.bytes[0] == 127 || (a.bytes[0] & 0xF0) == 0xE0 || all(0) || all(0xFF);
  const bool loopback =
      std::all_of(a.bytes.begin(), a.bytes.begin() + 15, [](unsigned char b) { return b == 0; }) && a.bytes[15] == 1;
  const bool mapped = bytes_start(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF});
  return loopback || mapped || a.bytes[0] == 0xFF || all(0);
}

// "10.8.0.2/24" (a bare address is a host prefix) holds `a`.
bool prefix_holds(std::string_view entry, const Address& a) {
  const std::size_t slash = entry.find('/');
  const std::optional<Address> network = parse_address(entry.substr(0, slash));
  if (!network || network->family != a.family) return false;
  unsigned long long bits = a.size() * 8;
  if (slash != std::string_view::npos && !parse_unsigned(entry.substr(slash + 1), a.size() * 8, bits)) return false;
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((network->bytes[i] & mask) != (a.bytes[i] & mask)) return false;
  }
  return true;
}

// The first field of the first line of `wg show IF endpoints`: the peer's key.
std::string_view first_peer_of_wg_show(std::string_view output) {
  const std::vector<std::string_view> lines = split_lines(output);
  if (lines.empty()) return {};
  return trim(lines.front().substr(0, lines.front().find('\t')));
}

// CONF_FILE's first peer key; the error when the file could not be read for
// a reason other than its absence.
Result<std::string> configured_peer_key() {
  const Result<std::string> conf = read_state_dir_file(CONF_FILE);
  if (conf.ok()) return first_peer_public_key(conf.value());
  if (conf.error_kind() == ErrorKind::absent) return std::string();
  return Error{conf.error()};
}

std::string gateway_text(const std::string& gateway) { return gateway.empty() ? "(none)" : gateway; }

// Deletes only the recorded host route; adds it through `gateway` when there is one.
void route_endpoint_via(const std::string& endpoint, const std::string& gateway) {
  (void)delete_endpoint_route(endpoint);
  if (!gateway.empty()) add_endpoint_route(endpoint, gateway);
}

void follow_route(const std::string& interface, AppliedRoute& applied, std::vector<std::string>& dns) {
  if (!is_numeric_address(applied.endpoint)) return;
  const bool ipv6 = is_ipv6_host(applied.endpoint);
  const Result<std::string> gateway = default_gateway(ipv6);
  Result<RouteAnswer> endpoint_route = Error{"not asked"};
  if (gateway.ok() && gateway.value() == applied.gateway && !applied.gateway.empty()) {
    endpoint_route = query_route(applied.endpoint, ipv6);
  }
  switch (decide_endpoint_route(applied, gateway, endpoint_route, interface)) {
    case RouteAction::keep: return;
    case RouteAction::unknown:
      log_warn("re-check: the route to " + applied.endpoint +
               " is unknown: " + (gateway.ok() ? endpoint_route.error() : gateway.error()));
      return;
    case RouteAction::move:
      log_info("route to " + applied.endpoint + " moved from gateway " + gateway_text(applied.gateway) + " to " +
               gateway_text(gateway.value()));
      route_endpoint_via(applied.endpoint, gateway.value());
      break;
    case RouteAction::re_add:
      log_info("dropped route to " + applied.endpoint + " via " + applied.gateway + " added again");
      route_endpoint_via(applied.endpoint, applied.gateway);
      break;
  }
  applied.gateway = gateway.value();
  if (Status saved = save_follow_record({applied.gateway, dns}); !saved.ok()) {
    log_warn("the follow record was not saved: " + saved.error());
  }
}

// Kept apart so that what the re-check re-applies can grow in one place.
void follow_dns(const std::vector<std::string>& dns, SavedState& state) {
  const std::vector<std::string> listed = network_services();
  for (const std::string& service : reapply_dns(dns, state, listed)) {
    log_info("network service " + service + " had lost the tunnel's DNS settings; set again");
  }
  (void)set_dns(dns, state, listed);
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

Status save_follow_record(const FollowRecord& record) {
  return replace_file(FOLLOW_FILE, FOLLOW_TEMP_FILE, format_follow_record(record), 0644, Durability::best_effort);
}

FollowRecord load_follow_record() {
  const Result<std::string> bytes = read_state_dir_file(FOLLOW_FILE);
  return bytes.ok() ? parse_follow_record(bytes.value()) : FollowRecord{};
}

RouteAction decide_endpoint_route(const AppliedRoute& applied, const Result<std::string>& gateway,
                                  const Result<RouteAnswer>& endpoint_route, std::string_view interface) {
  if (!is_numeric_address(applied.endpoint)) return RouteAction::keep;
  if (!gateway.ok()) return RouteAction::unknown;
  if (gateway.value() != applied.gateway) return RouteAction::move;
  if (applied.gateway.empty()) return RouteAction::keep;
  if (!endpoint_route.ok()) return RouteAction::unknown;
  const RouteAnswer& seen = endpoint_route.value();
  if (seen.gateway != applied.gateway || seen.interface == interface) return RouteAction::re_add;
  return RouteAction::keep;
}

CheckVerdict judge_check(TunnelHealth health, std::optional<std::chrono::steady_clock::time_point> first_failure,
                         std::chrono::steady_clock::time_point now) {
  switch (health) {
    case TunnelHealth::alive: return CheckVerdict::follow;
    case TunnelHealth::unknown: return CheckVerdict::carry_on;
    case TunnelHealth::gone: return CheckVerdict::recover;
    case TunnelHealth::failed: break;
  }
  if (first_failure && now - *first_failure >= CONFIRM_GONE_AFTER) return CheckVerdict::recover;
  return CheckVerdict::ask_again;
}

bool is_refused_endpoint(std::string_view endpoint, const std::vector<std::string>& dns,
                         const std::vector<std::string>& addresses) {
  const std::optional<Address> address = parse_address(endpoint);
  if (!address) return false;
  if (is_special(*address)) return true;
  const auto equals = [&](const std::string& server) { return parse_address(server) == address; };
  const auto holds = [&](const std::string& entry) { return prefix_holds(entry, *address); };
  return std::any_of(dns.begin(), dns.end(), equals) || std::any_of(addresses.begin(), addresses.end(), holds);
}

bool is_our_tunnel(std::string_view wg_endpoints, std::string_view conf_text) {
  return first_peer_of_wg_show(wg_endpoints) == first_peer_public_key(conf_text);
}

TunnelCheck check_tunnel() {
  const Result<std::string> name = read_state_dir_file(TUN_NAME_FILE);
  if (!name.ok() && name.error_kind() != ErrorKind::absent) {
    return {TunnelHealth::unknown, {}, "interface name: " + name.error()};
  }
  // Bytes that are no text name no interface.
  const bool named = name.ok() && is_valid_utf8(name.value());
  const std::string interface = named ? std::string(trim(name.value())) : std::string();
  if (interface.empty()) return {TunnelHealth::gone, {}, "no tunnel interface recorded"};
  const RunResult shown = run_query(tool("wg"), {"show", interface, "endpoints"}, RECHECK_QUERY_BOUND);
  if (!shown.ok() && shown.error_kind() == ErrorKind::failed) return {TunnelHealth::failed, interface, shown.error()};
  if (!shown.ok()) return {TunnelHealth::unknown, interface, shown.error()};
  const Result<std::string> key = configured_peer_key();
  if (!key.ok()) return {TunnelHealth::unknown, interface, "configuration file: " + key.error()};
  if (first_peer_of_wg_show(shown.value()) != key.value()) {
    return {TunnelHealth::gone, interface, "interface " + interface + " is not ours: another first peer"};
  }
  return {TunnelHealth::alive, interface, {}};
}

FollowedTunnel load_followed_tunnel() {
  const std::optional<SavedState> state = load_state();
  FollowRecord record = load_follow_record();
  return {{state ? state->endpoint_host : std::string(), std::move(record.gateway)}, std::move(record.dns)};
}

void follow_network(const std::string& interface, FollowedTunnel& tunnel) {
  follow_route(interface, tunnel.route, tunnel.dns);
  if (tunnel.dns.empty()) return;
  std::optional<SavedState> state = load_state();
  if (state) follow_dns(tunnel.dns, *state);
}

void recover(std::string_view why) {
  log_warn("restoring the host: " + std::string(why));
  (void)down();
}

}  // namespace zelto

/*
 * Keeps a running tunnel's endpoint host routes and DNS settings in step with the host's network,
 * and judges whether the tunnel is still there. Gathering is kept apart from deciding:
 * look_at_tunnel collects what classify_tunnel and then judge_check or decide_at_start judge,
 * without running commands themselves. For routes, follow_routes asks for default gateways first,
 * then for the endpoint routes that still matter, decides on each, acts, and saves the follow
 * record if something changed. A failed query leads to "unknown", which leaves routes alone, and
 * recover hands the host back through down().
 */
#include "tunnel/follow.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "base/fd.h"
#include "base/text.h"
#include "exec/run.h"
#include "exec/tool.h"
#include "log/log.h"
#include "netsettings/dns.h"
#include "netsettings/state.h"
#include "netsettings/state_dir.h"
#include "paths.h"
#include "tunnel/conf.h"
#include "tunnel/down.h"
#include "tunnel/endpoint_routes.h"

namespace zelto {
namespace {

// An empty gateway is a regular value here: route_endpoint_via then deletes the route and adds
// none.
std::string gateway_text(const std::string& gateway) { return gateway.empty() ? "(none)" : gateway; }

// Deletes only the recorded host route; adds it through `gateway` when there is one.
void route_endpoint_via(const std::string& endpoint, const std::string& gateway) {
  (void)delete_endpoint_route(endpoint);
  if (!gateway.empty()) add_endpoint_route(endpoint, gateway);
}

// A family without an endpoint stays absent and costs no command.
GatewaysSeen ask_default_gateways(const std::vector<AppliedRoute>& applied) {
  const FamiliesNeeded needed = gateway_queries(applied);
  GatewaysSeen seen;
  if (needed.ipv4) seen.ipv4 = default_gateway(false);
  if (needed.ipv6) seen.ipv6 = default_gateway(true);
  return seen;
}

// Absent means the endpoint was not asked, which unknown_why reports differently from a query that
// failed.
std::optional<Result<RouteAnswer>> answer_for(const std::map<std::string, Result<RouteAnswer>>& answers,
                                              const std::string& endpoint) {
  const auto found = answers.find(endpoint);
  if (found == answers.end()) return std::nullopt;
  return found->second;
}

// Looks at the gateway first, as decide_endpoint_route does, so the reason logged is the one that
// stopped the decision.
std::string unknown_why(const std::optional<Result<std::string>>& gateway,
                        const std::optional<Result<RouteAnswer>>& endpoint_route) {
  if (gateway && !gateway->ok()) return gateway->error();
  if (endpoint_route && !endpoint_route->ok()) return endpoint_route->error();
  return "not asked";
}

// Carries out the decision on one route; true when it changed what is applied.
bool carry_out(RouteAction action, AppliedRoute& applied, const std::optional<Result<std::string>>& gateway,
               const std::optional<Result<RouteAnswer>>& endpoint_route) {
  switch (action) {
    case RouteAction::keep: return false;
    case RouteAction::unknown:
      log_warn("re-check: the route to " + applied.endpoint + " is unknown: " + unknown_why(gateway, endpoint_route));
      return false;
    // `gateway` is dereferenced unchecked here: decide_endpoint_route returns move only after it
    // has seen a gateway that was read successfully. A new caller of carry_out must keep to that.
    case RouteAction::move:
      log_info("route to " + applied.endpoint + " moved from gateway " + gateway_text(applied.gateway) + " to " +
               gateway_text(gateway->value()));
      route_endpoint_via(applied.endpoint, gateway->value());
      // Set after the log line, which still needs the old gateway. The next check compares the
      // default gateway with this value, so without the update it would move the same route again
      // each time.
      applied.gateway = gateway->value();
      return true;
    case RouteAction::re_add:
      log_info("dropped route to " + applied.endpoint + " via " + applied.gateway + " added again");
      route_endpoint_via(applied.endpoint, applied.gateway);
      // The recorded gateway is unchanged, but true still makes follow_routes write the record
      // again.
      return true;
  }
  return false;
}

// The routes gathered (default gateways, then the endpoint routes the
// decision needs), decided on and carried out.
void follow_routes(const std::string& interface, FollowedTunnel& tunnel) {
  // The gateways must come first: endpoint_queries uses them to leave out endpoints whose decision
  // is settled without a look at their own route.
  const GatewaysSeen gateways = ask_default_gateways(tunnel.routes);
  const auto endpoint_routes =
      ask_endpoint_routes(tunnel.routes, endpoint_queries(tunnel.routes, gateways), interface);
  bool changed = false;
  // Taken by reference, since carry_out updates the gateway in `tunnel` itself and that list is
  // what gets saved below.
  for (AppliedRoute& applied : tunnel.routes) {
    const std::optional<Result<std::string>>& gateway = gateways.of(applied.endpoint);
    const std::optional<Result<RouteAnswer>> endpoint_route = answer_for(endpoint_routes, applied.endpoint);
    // `|=` runs carry_out for each route; a short-circuiting `||` would stop acting on the
    // remaining routes after the first change.
    changed |= carry_out(decide_endpoint_route(applied, gateway, endpoint_route, interface), applied, gateway,
                         endpoint_route);
  }
  if (!changed) return;
  // Holds the whole tunnel, not only the changed routes, because the file is replaced in full. A
  // failed save is logged, and `tunnel` keeps the new gateways in memory.
  if (Status saved = save_follow_record({tunnel.routes, tunnel.dns}); !saved.ok()) {
    log_warn("the follow record was not saved: " + saved.error());
  }
}

// The services listed now; none, and a log line, when the listing failed:
// then nothing is changed.
std::optional<std::vector<std::string>> services_listed(std::string_view when) {
  Result<std::vector<std::string>> listed = network_services();
  if (listed.ok()) return std::move(listed).value();
  log_warn(std::string(when) + ": the network services could not be listed; DNS left as it is: " + listed.error());
  return std::nullopt;
}

// The services that hold the tunnel's DNS get it again where it was lost.
void reapply(const std::vector<std::string>& dns, const SavedState& state, const std::vector<std::string>& listed) {
  for (const std::string& service : reapply_dns(dns, state, listed)) {
    log_info("network service " + service + " had lost the tunnel's DNS settings; set again");
  }
}

// True when a listed service could not be taken over (set_dns names it in
// the log), or the services could not be listed: worth another try.
bool follow_dns(const std::vector<std::string>& dns, const SavedState& recorded) {
  // Without a usable DNS entry there is nothing to set, so the services are not listed and no
  // retry is asked for.
  if (classify_dns_entries(dns).empty()) return false;
  const std::optional<std::vector<std::string>> listed = services_listed("re-check");
  if (!listed) return true;
  reapply(dns, recorded, *listed);
  // A copy, so the caller's record stays as it was passed in, whatever set_dns does with the state
  // it is given.
  SavedState state = recorded;
  const Result<std::vector<std::string>> left = set_dns(dns, state, *listed);
  if (!left.ok()) log_warn("re-check: new network services not taken over: " + left.error());
  // Both a failure of set_dns as a whole and a list of services it left over ask for another try.
  return !left.ok() || !left.value().empty();
}

}  // namespace

std::string format_follow_record(const FollowRecord& record) {
  std::string out = (record.routes.empty() ? std::string() : record.routes.front().gateway) + "\n";
  for (const std::string& server : record.dns) out += server + "\n";
  for (const AppliedRoute& route : record.routes) out += "route " + route.endpoint + " " + route.gateway + "\n";
  return out;
}

// Has no error to return: bytes that are not UTF-8, or hold no line, give an empty record. A line
// after the first that does not start with "route " is taken as a DNS entry unchecked.
FollowRecord parse_follow_record(std::string_view bytes) {
  FollowRecord record;
  if (!is_valid_utf8(bytes)) return record;
  const std::vector<std::string_view> lines = split_lines(bytes);
  if (lines.empty()) return record;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (!line.starts_with("route ")) {
      record.dns.emplace_back(line);
      continue;
    }
    const std::string_view rest = line.substr(6);
    const std::size_t blank = rest.find(' ');
    record.routes.push_back({std::string(rest.substr(0, blank)),
                             blank == std::string_view::npos ? std::string() : std::string(rest.substr(blank + 1))});
  }
  // The first line counts only when no route line was found. It names no endpoint, so
  // followed_tunnel has to assign it to one.
  if (record.routes.empty()) record.legacy_gateway = lines.front();
  return record;
}

Status save_follow_record(const FollowRecord& record) {
  return replace_file(FOLLOW_FILE, FOLLOW_TEMP_FILE, format_follow_record(record), 0644, Durability::best_effort);
}

Result<FollowRecord> read_follow_record() {
  const Result<std::string> bytes = read_state_dir_file(FOLLOW_FILE);
  if (bytes.ok()) return parse_follow_record(bytes.value());
  // No file is a valid start with nothing recorded; other read errors go to the caller, so they
  // are not mistaken for an empty record.
  if (bytes.error_kind() == ErrorKind::absent) return FollowRecord{};
  return bytes.failure();
}

RouteAction decide_endpoint_route(const AppliedRoute& applied, const std::optional<Result<std::string>>& gateway,
                                  const std::optional<Result<RouteAnswer>>& endpoint_route, std::string_view interface) {
  if (!gateway || !gateway->ok()) return RouteAction::unknown;
  if (gateway->value() != applied.gateway) return RouteAction::move;
  // Both are empty here: there was no gateway to route through and there still is none, so no host
  // route is expected.
  if (applied.gateway.empty()) return RouteAction::keep;
  if (!endpoint_route || !endpoint_route->ok()) return RouteAction::unknown;
  const RouteAnswer& seen = endpoint_route->value();
  // The interface is tested as well as the gateway, because an endpoint reached through the tunnel
  // would send the tunnel's own packets back into it.
  if (seen.gateway != applied.gateway || seen.interface == interface) return RouteAction::re_add;
  return RouteAction::keep;
}

// Only `failed` depends on time. The first failure, with no first_failure yet, gives ask_again;
// recovery follows once failures have lasted CONFIRM_GONE_AFTER, the exact bound included. The
// caller keeps first_failure and has to clear it when a check succeeds, or an old failure would
// count towards a new one.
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

bool is_our_tunnel(const std::vector<ShownPeer>& listed, std::string_view conf_text) {
  const std::string key = first_peer_public_key(conf_text);
  // With no peer key to look for, the interface passes as ours only if it lists no peers either.
  if (key.empty()) return listed.empty();
  return find_peer(listed, key).has_value();
}

std::string named_interface(const Result<std::string>& name_file) {
  // Bytes that are no text name no interface.
  if (!name_file.ok() || !is_valid_utf8(name_file.value())) return {};
  return std::string(trim(name_file.value()));
}

// Tests the findings in the order look_at_tunnel gathers them. `gone` needs positive evidence: no
// interface name recorded, or a peer list that does not fit the configuration. What could not be
// read or parsed gives `unknown`, so that a passing read error does not tear down a working
// tunnel.
TunnelCheck classify_tunnel(const TunnelSeen& seen) {
  if (!seen.name_file.ok() && seen.name_file.error_kind() != ErrorKind::absent) {
    return {TunnelHealth::unknown, {}, "interface name: " + seen.name_file.error()};
  }
  const std::string interface = named_interface(seen.name_file);
  if (interface.empty()) return {TunnelHealth::gone, {}, "no tunnel interface recorded"};
  if (!seen.wg) return {TunnelHealth::unknown, interface, "wg not asked"};
  // Kept apart from the other errors because judge_check lets a lasting `failed` lead to recovery,
  // while `unknown` just carries on.
  if (!seen.wg->ok() && seen.wg->error_kind() == ErrorKind::failed) return {TunnelHealth::failed, interface, seen.wg->error()};
  if (!seen.wg->ok()) return {TunnelHealth::unknown, interface, seen.wg->error()};
  const Result<std::vector<ShownPeer>> listed = parse_wg_show_endpoints(seen.wg->value());
  if (!listed.ok()) return {TunnelHealth::unknown, interface, "wg show endpoints: " + listed.error()};
  if (!seen.conf) return {TunnelHealth::unknown, interface, "configuration file not read"};
  std::string conf_text;
  // An absent file leaves the text empty and is still judged by is_our_tunnel; other read errors
  // end as unknown.
  if (seen.conf->ok()) {
    conf_text = seen.conf->value();
  } else if (seen.conf->error_kind() != ErrorKind::absent) {
    return {TunnelHealth::unknown, interface, "configuration file: " + seen.conf->error()};
  }
  if (!is_our_tunnel(listed.value(), conf_text)) {
    return {TunnelHealth::gone, interface, "interface " + interface + " is not ours: our first peer is not listed"};
  }
  return {TunnelHealth::alive, interface, {}};
}

// Returns a reference into this object, so the GatewaysSeen must outlive its use, as it does in
// follow_routes.
const std::optional<Result<std::string>>& GatewaysSeen::of(std::string_view endpoint) const {
  return is_ipv6_host(endpoint) ? ipv6 : ipv4;
}

FamiliesNeeded gateway_queries(const std::vector<AppliedRoute>& applied) {
  FamiliesNeeded needed;
  for (const AppliedRoute& route : applied) (is_ipv6_host(route.endpoint) ? needed.ipv6 : needed.ipv4) = true;
  return needed;
}

namespace {

// Asked exactly when the decision turns on the answer: with the gateway as
// seen, not asking and an answer decide alike unless decide_endpoint_route
// reads the endpoint's route (the gateway is still the one the route was
// added through).
bool needs_endpoint_query(const AppliedRoute& applied, const std::optional<Result<std::string>>& gateway) {
  const std::optional<Result<RouteAnswer>> not_asked;
  const std::optional<Result<RouteAnswer>> answered = Result<RouteAnswer>(RouteAnswer{});
  return decide_endpoint_route(applied, gateway, not_asked, {}) != decide_endpoint_route(applied, gateway, answered, {});
}

}  // namespace

std::vector<std::string> endpoint_queries(const std::vector<AppliedRoute>& applied, const GatewaysSeen& gateways) {
  std::vector<std::string> endpoints;
  for (const AppliedRoute& route : applied) {
    if (!needs_endpoint_query(route, gateways.of(route.endpoint))) continue;
    // Repeats are dropped, because table_reads counts this list: one endpoint named twice would
    // otherwise reach the threshold of 2 and cause a whole-table read.
    if (std::find(endpoints.begin(), endpoints.end(), route.endpoint) == endpoints.end()) endpoints.push_back(route.endpoint);
  }
  return endpoints;
}

// Meant to be asked up to twice: look_at_tunnel tells the caller to fill `seen.tunnel` and ask
// again. An unfinished record is recovered without that look, whatever state the tunnel is in.
StartAction decide_at_start(const StartSeen& seen) {
  if (seen.state_dir == StateDirSeen::absent) return StartAction::nothing;
  if (seen.state_dir == StateDirSeen::not_roots) return StartAction::leave_alone;
  if (!seen.state.ok()) return StartAction::follow_unread;
  const std::optional<SavedState>& state = seen.state.value();
  if (!state) return StartAction::nothing;
  if (!state->finished) return StartAction::recover_unfinished;
  if (!seen.tunnel) return StartAction::look_at_tunnel;
  switch (seen.tunnel->health) {
    case TunnelHealth::alive: return StartAction::resume;
    case TunnelHealth::gone: return StartAction::recover_gone;
    // One look that failed or could not tell is no ground for recovery at start, so following
    // resumes and the tunnel is still to be confirmed.
    case TunnelHealth::failed:
    case TunnelHealth::unknown: break;
  }
  return StartAction::resume_and_confirm;
}

// Stops as soon as the verdict is settled: without an interface name wg is not run, and the
// configuration is read only after wg has answered. Fields left absent are understood by
// classify_tunnel.
TunnelSeen look_at_tunnel() {
  TunnelSeen seen;
  seen.name_file = read_state_dir_file(TUN_NAME_FILE);
  const std::string interface = named_interface(seen.name_file);
  if (interface.empty()) return seen;
  seen.wg = run_query(tool("wg"), {"show", interface, "endpoints"}, RECHECK_QUERY_BOUND);
  if (seen.wg->ok()) seen.conf = read_state_dir_file(CONF_FILE);
  return seen;
}

// The saved state decides which endpoints are followed, and the record only supplies their
// gateways. An endpoint without a route line starts with an empty gateway, so the next check moves
// it to the default gateway if there is one.
FollowedTunnel followed_tunnel(const SavedState& state, const FollowRecord& record) {
  FollowedTunnel tunnel{{}, record.dns};
  for (const std::string& endpoint : state.endpoints) {
    // Read once here: what follows takes each endpoint as a numeric address.
    if (!is_numeric_address(endpoint)) continue;
    const auto recorded = std::find_if(record.routes.begin(), record.routes.end(),
                                       [&](const AppliedRoute& route) { return route.endpoint == endpoint; });
    std::string gateway = recorded != record.routes.end() ? recorded->gateway : std::string();
    if (record.routes.empty() && tunnel.routes.empty()) gateway = record.legacy_gateway;
    tunnel.routes.push_back({endpoint, std::move(gateway)});
  }
  return tunnel;
}

// The result speaks for DNS alone. Trouble with routes is only logged, and `tunnel` carries the
// updated gateways on to the next check.
bool follow_network(const std::string& interface, const SavedState& state, FollowedTunnel& tunnel) {
  follow_routes(interface, tunnel);
  return follow_dns(tunnel.dns, state);
}

// Narrower than follow_dns: it sets again what was lost, but takes over no new services and asks
// for no retry.
void check_dns_again(const SavedState& state, const std::vector<std::string>& dns) {
  if (classify_dns_entries(dns).empty()) return;
  if (const std::optional<std::vector<std::string>> listed = services_listed("DNS check")) reapply(dns, state, *listed);
}

void recover(std::string_view why) {
  log_warn("restoring the host: " + std::string(why));
  (void)down();
}

}  // namespace zelto

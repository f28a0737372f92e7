// Following the network while a tunnel is up, and recovering the host when
// the tunnel is gone. The loop of control/following.cc decides when; the pure
// decisions here decide what, and the few functions after them carry it out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netsettings/routes.h"
#include "result.h"

namespace zelto {

// The endpoint host route as it was applied: the endpoint that "up " pinned
// (empty or not numeric: no host route, nothing to follow) and the gateway
// it was added through (empty: none was added).
struct AppliedRoute {
  std::string endpoint;
  std::string gateway;

  bool operator==(const AppliedRoute&) const = default;
};

// What FOLLOW_FILE keeps beside STATE_FILE: each endpoint host route with the
// gateway it was added through, and the tunnel's DNS entries. The file holds
// the first route's gateway on its first line (all that the previous version
// kept), then one DNS entry per line, then "route ENDPOINT GATEWAY" per route
// (a DNS entry never holds a blank); every line ends with LF. A file of the
// previous version has no route lines: its gateway is the first endpoint's.
struct FollowRecord {
  std::vector<AppliedRoute> routes;
  std::vector<std::string> dns;
  std::string legacy_gateway = {};  // read from a previous version's file only

  bool operator==(const FollowRecord&) const = default;
};

std::string format_follow_record(const FollowRecord& record);
FollowRecord parse_follow_record(std::string_view bytes);

// Not flushed: a reboot undoes nothing this file protects. Replaced whole, so
// a daemon killed while writing leaves the previous record, never a cut one.
Status save_follow_record(const FollowRecord& record);
// An empty record when the file is missing or unreadable.
FollowRecord load_follow_record();

// ---- decisions ----

enum class RouteAction {
  keep,     // as applied, or no endpoint to route
  move,     // the default gateway changed: the host route goes to the new one (or, with none, away)
  re_add,   // same gateway, but the table no longer routes the endpoint through it
  unknown,  // a query could not tell: nothing is changed
};

// What to do with the endpoint host route, given what was applied and what
// the table answers now: `gateway` to `route -n get default` (empty: none;
// an error: could not tell) and `endpoint_route` to `route -n get ENDPOINT`.
// A route through the tunnel's own `interface` is a dropped host route.
RouteAction decide_endpoint_route(const AppliedRoute& applied, const Result<std::string>& gateway,
                                  const Result<RouteAnswer>& endpoint_route, std::string_view interface);

enum class TunnelHealth {
  alive,    // `wg show IF endpoints` answered, and its first peer is the configuration's
  failed,   // wg ran and failed: gone only if it fails again a second later
  unknown,  // wg could not start or timed out, or a file could not be read
  gone,     // TUN_NAME_FILE is missing or names nothing, or the interface is not ours
};

enum class CheckVerdict {
  follow,     // bring the host in line with the network
  ask_again,  // a first failure: check again at CONFIRM_GONE_AFTER past it
  recover,    // put the host back as "down" does
  carry_on,   // could not tell: change nothing, go on following
};

// A wg that fails once may only be slow: gone takes a second failure this much later.
inline constexpr std::chrono::seconds CONFIRM_GONE_AFTER{1};

// The verdict on a check that started at `now`, given when an unconfirmed
// failure was first seen (none: no failure pending).
CheckVerdict judge_check(TunnelHealth health, std::optional<std::chrono::steady_clock::time_point> first_failure,
                         std::chrono::steady_clock::time_point now);

// True for an endpoint address that must not be routed outside the tunnel:
// loopback, multicast, unspecified, the IPv4 broadcast address, an IPv4-mapped
// IPv6 address, one of the configuration's DNS servers, or an address inside
// a prefix of its Address entries. A text that is no numeric address is not
// refused here (it is never routed).
bool is_refused_endpoint(std::string_view endpoint, const std::vector<std::string>& dns,
                         const std::vector<std::string>& addresses);

// True when the first peer of `wg show IF endpoints` output has the public
// key of the first peer of the configuration text (both none counts too).
bool is_our_tunnel(std::string_view wg_endpoints, std::string_view conf_text);

// ---- doing ----

// How long one query of a re-check (`wg show`, `route -n get`) may take.
inline constexpr std::chrono::seconds RECHECK_QUERY_BOUND{5};

struct TunnelCheck {
  TunnelHealth health = TunnelHealth::unknown;
  std::string interface;
  std::string why;  // for the log, when not alive
};

// Looks at the tunnel that TUN_NAME_FILE names, each query within RECHECK_QUERY_BOUND.
TunnelCheck check_tunnel();

// What following needs to remember between re-checks: the routes as applied
// and the tunnel's DNS servers, read once from STATE_FILE and FOLLOW_FILE.
struct FollowedTunnel {
  std::vector<AppliedRoute> routes;
  std::vector<std::string> dns;
};
FollowedTunnel load_followed_tunnel();

// Brings the endpoint host route and the DNS override in line with the
// network as it is now, for a tunnel found alive: the route follows the
// default gateway (never another address), a dropped route is added again,
// a service that appeared meanwhile gets the tunnel's servers (its own
// recorded first), and one that lost them gets them again. `tunnel.routes` are
// updated to what was applied, whether or not FOLLOW_FILE could be written.
void follow_network(const std::string& interface, FollowedTunnel& tunnel);

// Puts the host back as "down" does, saying why in the log.
void recover(std::string_view why);

}  // namespace zelto

// Following the network while a tunnel is up, and recovering the host when
// the tunnel is gone. The loop of control/network_watch.cc decides when; the pure
// decisions here decide what, and the few functions after them carry it out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/run.h"
#include "netsettings/routes.h"
#include "netsettings/state.h"
#include "tunnel/wg_show.h"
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
// FOLLOW_FILE's record: an empty one when there is none of ours (absent, or
// what read_state_dir_file refuses); the error when it could not be read, out
// of descriptors say, which the caller must not take for an empty record.
Result<FollowRecord> read_follow_record();

// ---- decisions ----

enum class RouteAction {
  keep,     // as applied, or no endpoint to route
  move,     // the default gateway changed: the host route goes to the new one (or, with none, away)
  re_add,   // same gateway, but the table no longer routes the endpoint through it
  unknown,  // a query could not tell: nothing is changed
};

enum class TunnelHealth {
  alive,    // `wg show IF endpoints` answered, and lists the configuration's first peer
  failed,   // wg ran and failed: gone only if it fails again a second later
  unknown,  // wg could not start, timed out or answered in a form we do not know, or a file could not be read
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

// True when the configuration's first peer is among the peers that wg
// listed, in any position (wg keeps no order from one call to the next); a
// configuration without peers matches only a listing without any.
bool is_our_tunnel(const std::vector<ShownPeer>& listed, std::string_view conf_text);

// ---- what a re-check or a start-up sees: gathered once, then decided on ----

// What TUN_NAME_FILE, wg and CONF_FILE answered. `wg` and `conf` are asked
// only as far as the answers before them name a tunnel to ask about.
struct TunnelSeen {
  Result<std::string> name_file = Error{"not read"};
  std::optional<RunResult> wg;
  std::optional<Result<std::string>> conf;
};

struct TunnelCheck {
  TunnelHealth health = TunnelHealth::unknown;
  std::string interface;
  std::string why;  // for the log, when not alive

  bool operator==(const TunnelCheck&) const = default;
};

// The interface that TUN_NAME_FILE's bytes name; empty when they name none.
std::string named_interface(const Result<std::string>& name_file);

TunnelCheck classify_tunnel(const TunnelSeen& seen);

// The default route of each family that a routed endpoint needs; a family no
// endpoint has is not asked (none).
struct GatewaysSeen {
  std::optional<Result<std::string>> ipv4;
  std::optional<Result<std::string>> ipv6;

  const std::optional<Result<std::string>>& of(std::string_view endpoint) const;
};

// Whether the routes of `applied` need the default gateway of IPv4 and of IPv6.
struct FamiliesNeeded {
  bool ipv4 = false;
  bool ipv6 = false;

  bool operator==(const FamiliesNeeded&) const = default;
};
FamiliesNeeded gateway_queries(const std::vector<AppliedRoute>& applied);

// The endpoints whose own route (`route -n get -host ENDPOINT`) the decision needs:
// those for which decide_endpoint_route reads it (routed through a gateway
// that is still the default one). Each at most once; a route that moves
// anyway or could not be told needs none.
std::vector<std::string> endpoint_queries(const std::vector<AppliedRoute>& applied, const GatewaysSeen& gateways);

// What to do with the endpoint host route, given what was applied and what
// the table answers now: `gateway` to `route -n get default` (empty: none;
// an error: could not tell; absent: not asked) and `endpoint_route` to `route
// -n get -host ENDPOINT` (absent: not asked, as endpoint_queries decides). A route
// through the tunnel's own `interface` is a dropped host route.
RouteAction decide_endpoint_route(const AppliedRoute& applied, const std::optional<Result<std::string>>& gateway,
                                  const std::optional<Result<RouteAnswer>>& endpoint_route, std::string_view interface);

// What the start-up saw: STATE_DIR (usable, absent, or not root's alone),
// STATE_FILE as read, and the tunnel once the record asks for a look at it.
enum class StateDirSeen { usable, absent, not_roots };
struct StartSeen {
  StateDirSeen state_dir = StateDirSeen::absent;
  std::string state_dir_error;
  Result<std::optional<SavedState>> state = std::optional<SavedState>();
  std::optional<TunnelCheck> tunnel;
};

enum class StartAction {
  nothing,             // no tunnel recorded
  leave_alone,         // STATE_DIR is not root's alone: act on nothing
  look_at_tunnel,      // a finished record: ask the tunnel, then decide again
  follow_unread,       // the record could not be read: follow, checked again at the next event
  recover_unfinished,  // the record of an "up " or "down" that did not finish
  recover_gone,        // the tunnel is gone
  resume,              // the tunnel answers: follow it
  resume_and_confirm,  // wg failed or could not tell: follow, and judge it as a re-check does
};
StartAction decide_at_start(const StartSeen& seen);

// ---- doing ----

// How long one query of a re-check (`wg show`, `route -n get`) may take.
inline constexpr std::chrono::seconds RECHECK_QUERY_BOUND{5};

// Asks TUN_NAME_FILE, wg (within RECHECK_QUERY_BOUND) and CONF_FILE.
TunnelSeen look_at_tunnel();

// What following needs to remember between re-checks: the routes as applied
// and the tunnel's DNS servers, read from STATE_FILE and FOLLOW_FILE. Each
// endpoint of the state record with the gateway FOLLOW_FILE names for it
// (none named: none was added); a previous version's record gives its one
// gateway to the first endpoint. A tunnel whose endpoints got no host route
// (a split tunnel that routes none of them) has no routes to follow: a
// re-check asks the routing table nothing. A recorded endpoint that is no
// numeric address (none that "up " records) is not followed: the decisions
// behind take every endpoint as numeric.
struct FollowedTunnel {
  std::vector<AppliedRoute> routes;
  std::vector<std::string> dns;
};
FollowedTunnel followed_tunnel(const SavedState& state, const FollowRecord& record);

// Brings the endpoint host routes and the DNS override in line with the
// network as it is now, for a tunnel found alive whose record `state` is:
// each route follows the default gateway of its family (never another
// address), a dropped route is added again, a service that lost the tunnel's
// DNS gets it again, and one that appeared meanwhile gets it (its own values
// recorded first). `tunnel.routes` is updated to what was applied, whether or
// not FOLLOW_FILE could be written. True when a listed service could not be
// taken over (its query failed): worth another try.
bool follow_network(const std::string& interface, const SavedState& state, FollowedTunnel& tunnel);

// The tunnel's DNS set again where a service lost it, nothing else.
void check_dns_again(const SavedState& state, const std::vector<std::string>& dns);

// Puts the host back as "down" does, saying why in the log.
void recover(std::string_view why);

}  // namespace zelto

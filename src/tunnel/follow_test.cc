/*
 * Runs the pure decisions behind following a tunnel on tables of hand-built answers: file
 * contents, wg listings, routes and points in time go in as values, and the record, verdict or
 * action that comes out is compared. Together the tables cover the path of the data: the record is
 * parsed and matched with the endpoints, the tunnel is classified and judged, and the route
 * queries are chosen before the decision that reads their answers. An absent optional means a
 * question not asked, which is kept apart from a failed or an empty answer.
 */
#include "tunnel/follow.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "base/fd.h"

namespace zelto {
namespace {

TEST(FollowRecord, the_first_gateway_line_then_one_server_per_line_then_one_line_per_route) {
  struct Case {
    FollowRecord record;
    std::string bytes;
  };
  const Case cases[] = {
      {{{}, {}}, "\n"},
      {{{{"203.0.113.7", "192.0.2.1"}}, {}}, "192.0.2.1\nroute 203.0.113.7 192.0.2.1\n"},
      {{{{"2001:db8::7", "fe80::1%en0"}}, {"10.8.0.1", "fd00::1"}},
       "fe80::1%en0\n10.8.0.1\nfd00::1\nroute 2001:db8::7 fe80::1%en0\n"},
      {{{}, {""}}, "\n\n"},  // an empty server entry stays one
      {{{{"203.0.113.7", "192.0.2.1"}, {"198.51.100.3", ""}, {"2001:db8::9", "fe80::1"}}, {"10.8.0.1"}},
       "192.0.2.1\n10.8.0.1\nroute 203.0.113.7 192.0.2.1\nroute 198.51.100.3 \nroute 2001:db8::9 fe80::1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_follow_record(c.record), c.bytes);
    // Equality covers legacy_gateway too: a file with route lines must leave it empty although its
    // first line names a gateway.
    EXPECT_EQ(parse_follow_record(c.bytes), c.record) << c.bytes;
  }
}

// Without a route line the parser has no endpoint to pair the gateway with, so routes stays empty
// and followed_tunnel does the pairing later.
TEST(FollowRecord, a_previous_versions_file_gives_its_gateway_for_the_first_endpoint) {
  EXPECT_EQ(parse_follow_record("192.0.2.1\n"), (FollowRecord{{}, {}, "192.0.2.1"}));
  EXPECT_EQ(parse_follow_record("192.0.2.1\n10.8.0.1\n\na\n"), (FollowRecord{{}, {"10.8.0.1", "", "a"}, "192.0.2.1"}));
}

TEST(FollowRecord, missing_or_broken_content_gives_an_empty_record) {
  EXPECT_EQ(parse_follow_record(""), FollowRecord{});
  // \xC3 begins a two-byte UTF-8 character whose second byte is missing. The whole content is
  // dropped, the readable first line included.
  EXPECT_EQ(parse_follow_record("192.0.2.1\n\xC3"), FollowRecord{});
  // A CR left on the gateway would make it differ from what the route query answers, and the host
  // route would seem due to move.
  EXPECT_EQ(parse_follow_record("192.0.2.1\r\n10.8.0.1\r\n"), (FollowRecord{{}, {"10.8.0.1"}, "192.0.2.1"}));
}

TEST(DecideEndpointRoute, the_route_moves_only_with_the_gateway_and_is_added_again_when_dropped) {
  const AppliedRoute applied{"203.0.113.7", "192.0.2.1"};
  const RouteAnswer via_recorded{"192.0.2.1", "en0"};
  // Rows that pass this and expect move or keep are settled by the gateway alone; where a gateway
  // was applied and is unchanged, the same value gives unknown.
  const std::optional<Result<RouteAnswer>> not_asked;
  struct Case {
    const char* name;
    AppliedRoute applied;
    std::optional<Result<std::string>> gateway;
    std::optional<Result<RouteAnswer>> endpoint_route;
    RouteAction action;
  };
  const Case cases[] = {
      {"as applied", applied, std::string("192.0.2.1"), via_recorded, RouteAction::keep},
      {"a new gateway", applied, std::string("192.0.2.254"), not_asked, RouteAction::move},
      {"no default route any more", applied, std::string(), not_asked, RouteAction::move},
      {"a default route again", {"203.0.113.7", ""}, std::string("192.0.2.1"), not_asked, RouteAction::move},
      {"still no default route", {"203.0.113.7", ""}, std::string(), not_asked, RouteAction::keep},
      {"the gateway query failed", applied, Error{"route: timed out after 5 s"}, via_recorded, RouteAction::unknown},
      {"the endpoint query failed", applied, std::string("192.0.2.1"), Error{"route -n: x"}, RouteAction::unknown},
      {"the host route is gone", applied, std::string("192.0.2.1"), RouteAnswer{}, RouteAction::re_add},
      {"only the tunnel's split route matches", applied, std::string("192.0.2.1"), RouteAnswer{"", "utun7"},
       RouteAction::re_add},
      {"the tunnel's interface with the gateway", applied, std::string("192.0.2.1"), RouteAnswer{"192.0.2.1", "utun7"},
       RouteAction::re_add},
      {"another gateway for the endpoint", applied, std::string("192.0.2.1"), RouteAnswer{"192.0.2.9", "en1"},
       RouteAction::re_add},
      {"the gateway not asked", applied, std::nullopt, via_recorded, RouteAction::unknown},
      {"the endpoint's route not asked", applied, std::string("192.0.2.1"), not_asked, RouteAction::unknown},
      {"an IPv6 endpoint as applied",
       {"2001:db8::20", "fe80::1%en0"},
       std::string("fe80::1%en0"),
       RouteAnswer{"fe80::1%en0", "en0"},
       RouteAction::keep},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_endpoint_route(c.applied, c.gateway, c.endpoint_route, "utun7"), c.action) << c.name;
  }
}

TEST(JudgeCheck, only_two_failures_a_second_apart_or_a_gone_tunnel_recover) {
  using std::chrono::milliseconds;
  // A fixed instant in place of the clock: the rows add exact offsets to it, which tests the limit
  // to the millisecond without sleeping.
  const std::chrono::steady_clock::time_point t0{std::chrono::seconds(100)};
  struct Case {
    const char* name;
    TunnelHealth health;
    std::optional<std::chrono::steady_clock::time_point> first_failure;
    std::chrono::steady_clock::time_point now;
    CheckVerdict verdict;
  };
  // The limit is inclusive: 999 ms after the first failure asks again, 1000 ms recovers. Alive and
  // unknown give their own verdict however old the pending failure is, so 5000 ms of doubt do not
  // add up to a recovery.
  const Case cases[] = {
      {"alive", TunnelHealth::alive, std::nullopt, t0, CheckVerdict::follow},
      {"alive after a failure", TunnelHealth::alive, t0, t0 + milliseconds(1500), CheckVerdict::follow},
      {"a first failure", TunnelHealth::failed, std::nullopt, t0, CheckVerdict::ask_again},
      {"a second failure too soon", TunnelHealth::failed, t0, t0 + milliseconds(999), CheckVerdict::ask_again},
      {"a second failure a second later", TunnelHealth::failed, t0, t0 + milliseconds(1000), CheckVerdict::recover},
      {"could not tell", TunnelHealth::unknown, std::nullopt, t0, CheckVerdict::carry_on},
      {"could not tell after a failure", TunnelHealth::unknown, t0, t0 + milliseconds(5000), CheckVerdict::carry_on},
      {"gone", TunnelHealth::gone, std::nullopt, t0, CheckVerdict::recover},
  };
  for (const Case& c : cases) EXPECT_EQ(judge_check(c.health, c.first_failure, c.now), c.verdict) << c.name;
}

// Two peers, so that the tests can tell the first, whose key decides, from a later one that must
// not be enough.
const std::string CONF =
    "[Interface]\nPrivateKey = cHJpdmF0ZQ==\n[Peer]\nPublicKey = cHVibGlj\n[Peer]\nPublicKey = b3RoZXI=\n";

TEST(IsOurTunnel, the_configurations_first_peer_must_be_listed_in_any_position) {
  const ShownPeer ours{.public_key = "cHVibGlj", .endpoint = "203.0.113.7"};
  const ShownPeer other{.public_key = "b3RoZXI=", .endpoint = std::nullopt};
  struct Case {
    const char* name;
    std::vector<ShownPeer> listed;
    std::string conf;
    bool ours;
  };
  // The last row needs a header with inner blanks and a trailing comment to count as a peer: if it
  // were missed, the configuration would seem to have no peers and the two listed would not match.
  const Case cases[] = {
      {"listed first", {ours, other}, CONF, true},
      {"listed second, as wg may list it on another call", {other, ours}, CONF, true},
      {"only the second peer listed", {other}, CONF, false},
      {"no peer listed", {}, CONF, false},
      {"no peer configured, none listed", {}, "[Interface]\nPrivateKey = cHJpdmF0ZQ==\n", true},
      {"no peer configured, one listed", {ours}, "[Interface]\n", false},
      {"a header wg accepts", {other, ours}, "[Interface]\n[ Peer ] # office\nPublicKey = cHVibGlj\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_our_tunnel(c.listed, c.conf), c.ours) << c.name;
}

RunResult wg_answered(std::string output) { return RunResult(std::move(output)); }
RunResult wg_ended(ErrorKind kind, std::string why) { return RunResult(Error{std::move(why), kind}); }

TEST(ClassifyTunnel, alive_only_when_the_named_interface_lists_our_first_peer) {
  const Result<std::string> named = std::string("utun7\n");
  // ENOENT says that the file is not there, which is an answer about the tunnel. EMFILE says that
  // this process has no descriptor left, which tells nothing about the tunnel and must not pass
  // for a gone one.
  const Result<std::string> absent = errno_error(ENOENT);
  const Result<std::string> unreadable = errno_error(EMFILE);
  const Result<std::string> conf = CONF;
  struct Case {
    const char* name;
    TunnelSeen seen;
    TunnelHealth health;
    std::string interface;
  };
  // Without an interface name there is nothing to ask wg, so those rows leave the later answers
  // absent. A missing configuration counts as one without peers and matches an empty listing; an
  // unreadable one gives unknown. The interface is reported once the name file gives it, even
  // where the peers listed are another program's.
  const Case cases[] = {
      {"our first peer listed first", {named, wg_answered("cHVibGlj\t203.0.113.7:51820\n"), conf}, TunnelHealth::alive,
       "utun7"},
      {"our first peer listed after another",
       {named, wg_answered("b3RoZXI=\t198.51.100.9:51820\ncHVibGlj\t203.0.113.7:51820\n"), conf},
       TunnelHealth::alive,
       "utun7"},
      {"another program's peers", {named, wg_answered("b3RoZXI=\t198.51.100.9:51820\n"), conf}, TunnelHealth::gone,
       "utun7"},
      {"no name file", {absent, std::nullopt, std::nullopt}, TunnelHealth::gone, ""},
      {"a name file of blanks", {Result<std::string>(std::string(" \n")), std::nullopt, std::nullopt},
       TunnelHealth::gone, ""},
      {"a name file that is no text", {Result<std::string>(std::string("\xC3")), std::nullopt, std::nullopt},
       TunnelHealth::gone, ""},
      {"a name file that could not be read", {unreadable, std::nullopt, std::nullopt}, TunnelHealth::unknown, ""},
      {"wg failed", {named, wg_ended(ErrorKind::failed, "No such device"), std::nullopt}, TunnelHealth::failed, "utun7"},
      {"wg timed out", {named, wg_ended(ErrorKind::unknown, "timed out after 5 s"), std::nullopt},
       TunnelHealth::unknown, "utun7"},
      {"wg not asked", {named, std::nullopt, std::nullopt}, TunnelHealth::unknown, "utun7"},
      {"a listing of a form we do not know", {named, wg_answered("peer: cHVibGlj\n"), conf}, TunnelHealth::unknown,
       "utun7"},
      {"no configuration file: ours only without peers",
       {named, wg_answered("cHVibGlj\t203.0.113.7:51820\n"), absent},
       TunnelHealth::gone,
       "utun7"},
      {"no configuration file and no peers", {named, wg_answered(""), absent}, TunnelHealth::alive, "utun7"},
      {"a configuration file that could not be read", {named, wg_answered("cHVibGlj\t203.0.113.7:51820\n"), unreadable},
       TunnelHealth::unknown,
       "utun7"},
  };
  for (const Case& c : cases) {
    const TunnelCheck check = classify_tunnel(c.seen);
    EXPECT_EQ(check.health, c.health) << c.name;
    EXPECT_EQ(check.interface, c.interface) << c.name;
    EXPECT_EQ(check.why.empty(), c.health == TunnelHealth::alive) << c.name;
  }
}

TEST(RouteQueries, one_default_query_per_family_in_use_and_an_endpoint_query_only_where_the_gateway_is_unchanged) {
  const AppliedRoute v4{"203.0.113.7", "192.0.2.1"};
  const AppliedRoute v4_other{"198.51.100.9", "192.0.2.1"};
  // There is no host route to look up here, yet the IPv4 default is still asked for: a gateway
  // that returns would make this route move.
  const AppliedRoute v4_unrouted{"198.51.100.20", ""};
  const AppliedRoute v6{"2001:db8::20", "fe80::1%en0"};
  using Gateway = std::optional<Result<std::string>>;
  struct Case {
    const char* name;
    std::vector<AppliedRoute> applied;
    Gateway ipv4;
    Gateway ipv6;
    FamiliesNeeded families;
    std::vector<std::string> endpoints;
  };
  const Case cases[] = {
      {"no endpoint", {}, std::nullopt, std::nullopt, {false, false}, {}},
      {"one IPv4 endpoint, gateway unchanged", {v4}, std::string("192.0.2.1"), std::nullopt, {true, false},
       {"203.0.113.7"}},
      {"one IPv4 endpoint, gateway changed", {v4}, std::string("192.0.2.254"), std::nullopt, {true, false}, {}},
      {"the gateway query failed", {v4}, Gateway(Error{"timed out"}), std::nullopt, {true, false}, {}},
      {"no host route was added", {v4_unrouted}, std::string(""), std::nullopt, {true, false}, {}},
      {"three peers of both families",
       {v4, v6, v4_other},
       std::string("192.0.2.1"),
       std::string("fe80::1%en0"),
       {true, true},
       {"203.0.113.7", "2001:db8::20", "198.51.100.9"}},
      {"three peers, IPv4 gateway moved", {v4, v6, v4_other}, std::string("192.0.2.254"), std::string("fe80::1%en0"),
       {true, true}, {"2001:db8::20"}},
      {"an endpoint recorded twice is asked once", {v4, v4}, std::string("192.0.2.1"), std::nullopt, {true, false},
       {"203.0.113.7"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gateway_queries(c.applied), c.families) << c.name;
    GatewaysSeen gateways;
    gateways.ipv4 = c.ipv4;
    gateways.ipv6 = c.ipv6;
    EXPECT_EQ(endpoint_queries(c.applied, gateways), c.endpoints) << c.name;
  }
}

TEST(FollowedTunnel, each_recorded_endpoint_with_the_gateway_its_route_went_through) {
  SavedState three;
  three.endpoints = {"203.0.113.7", "2001:db8::30", "198.51.100.9"};
  SavedState one;
  one.endpoints = {"203.0.113.7"};
  SavedState named;
  named.endpoints = {"vpn.example.org", "-ifscope", "203.0.113.7"};
  // In another order than the endpoints of `three` and without its IPv6 one, so pairing by
  // position would give wrong gateways.
  const FollowRecord routes{{{"198.51.100.9", "192.0.2.254"}, {"203.0.113.7", "192.0.2.1"}}, {"10.8.0.1"}};
  FollowRecord legacy;
  legacy.dns = {"10.8.0.1"};
  legacy.legacy_gateway = "192.0.2.1";
  struct Case {
    const char* name;
    SavedState state;
    FollowRecord record;
    std::vector<AppliedRoute> routes;
  };
  const Case cases[] = {
      {"routes found by endpoint, one without a route line",
       three,
       routes,
       {{"203.0.113.7", "192.0.2.1"}, {"2001:db8::30", ""}, {"198.51.100.9", "192.0.2.254"}}},
      {"a previous version's record: its gateway is the first endpoint's", three, legacy,
       {{"203.0.113.7", "192.0.2.1"}, {"2001:db8::30", ""}, {"198.51.100.9", ""}}},
      {"one endpoint", one, legacy, {{"203.0.113.7", "192.0.2.1"}}},
      {"a split tunnel without endpoint host routes", SavedState{}, routes, {}},
      {"an endpoint that is no numeric address is not followed", named, legacy, {{"203.0.113.7", "192.0.2.1"}}},
  };
  for (const Case& c : cases) {
    const FollowedTunnel tunnel = followed_tunnel(c.state, c.record);
    EXPECT_EQ(tunnel.routes, c.routes) << c.name;
    // The DNS entries come through unchanged even where no route is followed, since the override
    // is followed independently of the routes.
    EXPECT_EQ(tunnel.dns, c.record.dns) << c.name;
  }
}

TEST(DecideAtStart, the_record_and_then_the_tunnel_decide) {
  std::optional<SavedState> finished{std::in_place};
  finished->interface = "utun7";
  std::optional<SavedState> unfinished = finished;
  unfinished->finished = false;
  const auto seen = [](StateDirSeen dir, Result<std::optional<SavedState>> state,
                       std::optional<TunnelHealth> tunnel) {
    StartSeen out;
    out.state_dir = dir;
    out.state = std::move(state);
    if (tunnel) out.tunnel = TunnelCheck{*tunnel, "utun7", ""};
    return out;
  };
  // A read that succeeded and found no record. The Error row differs: it may hide a running
  // tunnel, so it leads to following instead of nothing.
  const std::optional<SavedState> none;
  struct Case {
    const char* name;
    StartSeen seen;
    StartAction action;
  };
  // The directory is weighed first, then the record, its finished flag and the tunnel. An
  // unfinished record is therefore recovered even when the tunnel answers. A finished one is
  // decided twice: first look_at_tunnel, then, with the answer filled in, the final action. A
  // single wg failure gives resume_and_confirm, because it does not yet prove the tunnel gone.
  const Case cases[] = {
      {"no state directory", seen(StateDirSeen::absent, none, std::nullopt), StartAction::nothing},
      {"a state directory that is not root's", seen(StateDirSeen::not_roots, finished, std::nullopt),
       StartAction::leave_alone},
      {"no record", seen(StateDirSeen::usable, none, std::nullopt), StartAction::nothing},
      {"a record that could not be read", seen(StateDirSeen::usable, Error{"Too many open files"}, std::nullopt),
       StartAction::follow_unread},
      {"an unfinished record", seen(StateDirSeen::usable, unfinished, std::nullopt), StartAction::recover_unfinished},
      {"an unfinished record, whatever the tunnel", seen(StateDirSeen::usable, unfinished, TunnelHealth::alive),
       StartAction::recover_unfinished},
      {"a finished record, tunnel not looked at", seen(StateDirSeen::usable, finished, std::nullopt),
       StartAction::look_at_tunnel},
      {"the tunnel answers", seen(StateDirSeen::usable, finished, TunnelHealth::alive), StartAction::resume},
      {"the tunnel is gone", seen(StateDirSeen::usable, finished, TunnelHealth::gone), StartAction::recover_gone},
      {"wg failed", seen(StateDirSeen::usable, finished, TunnelHealth::failed), StartAction::resume_and_confirm},
      {"wg could not tell", seen(StateDirSeen::usable, finished, TunnelHealth::unknown),
       StartAction::resume_and_confirm},
  };
  for (const Case& c : cases) EXPECT_EQ(decide_at_start(c.seen), c.action) << c.name;
}

}  // namespace
}  // namespace zelto

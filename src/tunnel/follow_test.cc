#include "tunnel/follow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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
    EXPECT_EQ(parse_follow_record(c.bytes), c.record) << c.bytes;
  }
}

TEST(FollowRecord, a_previous_versions_file_gives_its_gateway_for_the_first_endpoint) {
  EXPECT_EQ(parse_follow_record("192.0.2.1\n"), (FollowRecord{{}, {}, "192.0.2.1"}));
  EXPECT_EQ(parse_follow_record("192.0.2.1\n10.8.0.1\n\na\n"), (FollowRecord{{}, {"10.8.0.1", "", "a"}, "192.0.2.1"}));
}

TEST(FollowRecord, missing_or_broken_content_gives_an_empty_record) {
  EXPECT_EQ(parse_follow_record(""), FollowRecord{});
  EXPECT_EQ(parse_follow_record("192.0.2.1\n\xC3"), FollowRecord{});
  EXPECT_EQ(parse_follow_record("192.0.2.1\r\n10.8.0.1\r\n"), (FollowRecord{{}, {"10.8.0.1"}, "192.0.2.1"}));
}

TEST(DecideEndpointRoute, the_route_moves_only_with_the_gateway_and_is_added_again_when_dropped) {
  const AppliedRoute applied{"203.0.113.7", "192.0.2.1"};
  const RouteAnswer via_recorded{"192.0.2.1", "en0"};
  const Result<RouteAnswer> not_asked = Error{"not asked"};
  struct Case {
    const char* name;
    AppliedRoute applied;
    Result<std::string> gateway;
    Result<RouteAnswer> endpoint_route;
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
      {"no numeric endpoint", {"", ""}, std::string("192.0.2.1"), not_asked, RouteAction::keep},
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
  const std::chrono::steady_clock::time_point t0{std::chrono::seconds(100)};
  struct Case {
    const char* name;
    TunnelHealth health;
    std::optional<std::chrono::steady_clock::time_point> first_failure;
    std::chrono::steady_clock::time_point now;
    CheckVerdict verdict;
  };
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

TEST(IsRefusedEndpoint, addresses_that_would_send_the_tunnels_own_traffic_outside_are_refused) {
  const std::vector<std::string> dns = {"10.8.0.1", "fd00::53"};
  const std::vector<std::string> addresses = {"10.8.0.2/24", "fd00::2/64", "172.16.5.5"};
  struct Case {
    const char* endpoint;
    bool refused;
  };
  const Case cases[] = {
      {"203.0.113.7", false},
      {"2001:db8::20", false},
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"::1", true},
      {"224.0.0.251", true},
      {"239.255.255.250", true},
      {"ff02::1", true},
      {"0.0.0.0", true},
      {"::", true},
      {"255.255.255.255", true},
      {"::ffff:203.0.113.7", true},
      {"10.8.0.1", true},        // a DNS server of the configuration
      {"fd00:0:0::53", true},    // the same server written otherwise
      {"10.8.0.200", true},      // inside 10.8.0.2/24
      {"10.8.1.1", false},       // outside it
      {"fd00::abcd", true},      // inside fd00::2/64
      {"fd00:0:0:1::1", false},  // outside it
      {"172.16.5.5", true},      // a bare Address entry is a host prefix
      {"172.16.5.6", false},
      {"fe80::1%en0", false},
      {"vpn.example.org", false},  // never routed, so not refused here
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_refused_endpoint(c.endpoint, dns, addresses), c.refused) << c.endpoint;
}

TEST(IsOurTunnel, the_first_peers_key_must_be_the_configurations_first_peer_key) {
  const std::string conf =
      "[Interface]\nPrivateKey = cHJpdmF0ZQ==\n[Peer]\nPublicKey = cHVibGlj\n[Peer]\nPublicKey = b3RoZXI=\n";
  EXPECT_TRUE(is_our_tunnel("cHVibGlj\t203.0.113.7:51820\nb3RoZXI=\t(none)\n", conf));
  EXPECT_FALSE(is_our_tunnel("b3RoZXI=\t203.0.113.7:51820\ncHVibGlj\t(none)\n", conf));
  EXPECT_FALSE(is_our_tunnel("", conf));
  EXPECT_TRUE(is_our_tunnel("", "[Interface]\nPrivateKey = cHJpdmF0ZQ==\n"));
  EXPECT_FALSE(is_our_tunnel("cHVibGlj\t203.0.113.7:51820\n", "[Interface]\n"));
}

}  // namespace
}  // namespace zelto

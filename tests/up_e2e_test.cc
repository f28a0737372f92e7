// What "up " runs is all that a tear-down must undo, so it is held to the
// exact commands, in their order, and to what of the configuration reaches
// each tool: the tear-down first, then wireguard-go, wg, the addresses, the
// routes and the DNS, and nothing of the configuration left in the log.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tunnel.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

Commands split_routes(const std::string& interface) {
  return {route({"-nq", "add", "-net", "0.0.0.0/1", "-interface", interface}),
          route({"-nq", "add", "-net", "128.0.0.0/1", "-interface", interface}),
          route({"-nq", "add", "-inet6", "::/1", "-interface", interface}),
          route({"-nq", "add", "-inet6", "8000::/1", "-interface", interface})};
}

unsigned process_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class UpE2e : public SandboxTest {};

TEST_F(UpE2e, up_tears_down_then_starts_configures_routes_and_overrides_dns_in_order) {
  Sandbox sandbox;
  prepare_host(sandbox);
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request(FULL_CONF)), OK);
  sandbox.wait_for_monitors(1);

  const Commands expected = Commands{PKILL,
                                     START_WIREGUARD_GO,
                                     setconf("utun7"),
                                     ifconfig({"utun7", "inet", "10.8.0.2/32", "10.8.0.2", "alias"}),
                                     ifconfig({"utun7", "inet6", "add", "fd00::2/128"}),
                                     ifconfig({"utun7", "mtu", "1280", "up"}),
                                     show_endpoints("utun7"),
                                     endpoint_route_query("203.0.113.7"),
                                     route({"-n", "get", "default"}),
                                     route({"-nq", "add", "-host", "203.0.113.7", "192.0.2.1"})} +
                            split_routes("utun7") + set_dns_commands(HOST_SERVICES, {"10.8.0.1", "10.8.0.9"}) +
                            Commands{MONITOR};
  EXPECT_EQ(requested(sandbox), expected);

  EXPECT_EQ(read_file(sandbox.host(CONF_FILE)),
            "[Interface]\nPrivateKey = cHJpdmF0ZQ==\n\n[Peer]\nPublicKey = cHVibGlj\n"
            "Endpoint = 203.0.113.7:51820\nAllowedIPs = 0.0.0.0/0, ::/0");
  EXPECT_EQ(mode_of(sandbox.host(CONF_FILE)), 0600u);
  EXPECT_EQ(mode_of(sandbox.host(STATE_DIR)), 0755u);
  const std::string state = read_file(sandbox.host(STATE_FILE));
  EXPECT_EQ(state_file(state),
            (StateFile{"utun7\n203.0.113.7\n",
                       {"Wi-Fi\tEmpty", "USB 10/100 LAN\t192.0.2.53 192.0.2.54", "Thunderbolt Bridge\t198.51.100.1"}}))
      << state;
  EXPECT_EQ(mode_of(sandbox.host(STATE_FILE)), 0666u & ~process_umask());
  // The gateway of the host route and the tunnel's servers, for following the network.
  EXPECT_EQ(read_file(sandbox.host(FOLLOW_FILE)), "192.0.2.1\n10.8.0.1\n10.8.0.9\nroute 203.0.113.7 192.0.2.1\n");
  // Nothing else: no temporary state file is left behind.
  EXPECT_EQ(entries_of(sandbox.host(STATE_DIR)),
            (std::set<std::string>{"zelto.conf", "state.json", "utun.name", "follow.txt"}));
  for (const auto& [service, servers] : host_dns(sandbox, HOST_SERVICES)) {
    EXPECT_EQ(servers, "10.8.0.1\n10.8.0.9\n") << service;
  }
}

TEST_F(UpE2e, up_without_dns_endpoint_or_valid_mtu_touches_no_service) {
  struct Case {
    std::string mtu_line;
    std::string mtu;
  };
  const Case cases[] = {{"", "1280"}, {"MTU = 1420\n", "1420"}, {"MTU =\n", "1280"}, {"mtu = +1380\n", "1380"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu_line);
    Sandbox sandbox;
    prepare_host(sandbox);
    sandbox.start();

    EXPECT_EQ(sandbox.request(up_request("[Interface]\nAddress = 10.8.0.2\n" + c.mtu_line)), OK);
    sandbox.wait_for_monitors(1);

    EXPECT_EQ(requested(sandbox), (Commands{PKILL, START_WIREGUARD_GO, setconf("utun7"),
                                            ifconfig({"utun7", "inet", "10.8.0.2", "10.8.0.2", "alias"}),
                                            ifconfig({"utun7", "mtu", c.mtu, "up"}), show_endpoints("utun7"),
                                            route({"-n", "get", "default"})} +
                                   split_routes("utun7") + Commands{MONITOR}));
    EXPECT_EQ(read_file(sandbox.host(STATE_FILE)), "utun7\n\n" + FULL_PLAN_RECORD);
    EXPECT_EQ(host_dns(sandbox, HOST_SERVICES), dns_of(HOST_SERVICES));
  }
}

TEST_F(UpE2e, an_ipv6_endpoint_gets_its_host_route_through_the_ipv6_gateway_and_loses_it_on_down) {
  Sandbox sandbox;
  prepare_host(sandbox, {});
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request("Address = fd00::2/64\n[Peer]\nEndpoint = [2001:db8::7]:51820\n")), OK);
  sandbox.wait_for_monitors(1);
  EXPECT_EQ(sandbox.request("down\n"), OK);

  EXPECT_EQ(
      requested(sandbox),
      (Commands{PKILL, START_WIREGUARD_GO, setconf("utun7"), ifconfig({"utun7", "inet6", "add", "fd00::2/64"}),
                ifconfig({"utun7", "mtu", "1280", "up"}), show_endpoints("utun7"), endpoint_route_query("2001:db8::7"),
                route({"-n", "get", "-inet6", "default"}),
                route({"-nq", "add", "-inet6", "-host", "2001:db8::7", "fe80::1%en0"})} +
       split_routes("utun7") + Commands{MONITOR} + bound_route_deletes(FULL_PLAN) +
       Commands{PKILL, route({"-nq", "delete", "-inet6", "-host", "2001:db8::7"})}));
}

TEST_F(UpE2e, an_endpoint_without_a_default_gateway_gets_no_host_route) {
  Sandbox sandbox;
  prepare_host(sandbox, {});
  sandbox.script("route",
                 R"([ "$2" = get ] && { echo 'route: writing to routing socket: not in table' >&2; exit 1; }; true)");
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request("Address = 10.8.0.2/24\n[Peer]\nEndpoint = 203.0.113.7:51820\n")), OK);
  sandbox.wait_for_monitors(1);

  EXPECT_EQ(only(requested(sandbox), ROUTE_TOOL),
            (Commands{endpoint_route_query("203.0.113.7"), route({"-n", "get", "default"})} + split_routes("utun7") +
             Commands{MONITOR}));
  EXPECT_EQ(read_file(sandbox.host(STATE_FILE)), "utun7\n203.0.113.7\n" + FULL_PLAN_RECORD);
}

TEST_F(UpE2e, a_second_up_restores_the_first_tunnels_dns_and_route_before_building_the_new_one) {
  Sandbox sandbox;
  prepare_host(sandbox);
  sandbox.start();
  ASSERT_EQ(sandbox.request(up_request(FULL_CONF)), OK);
  sandbox.wait_for_monitors(1);
  const std::size_t first = requested(sandbox).size();

  EXPECT_EQ(sandbox.request(up_request("Address = 10.9.0.2/32\nDNS = 10.9.0.1\n[Peer]\nEndpoint = 198.51.100.9:1\n")),
            OK);
  sandbox.wait_for_monitors(2);

  const Commands all = requested(sandbox);
  const Commands second(all.begin() + static_cast<long>(first), all.end());
  ASSERT_GE(second.size(), 9u);
  EXPECT_EQ(Commands(second.begin(), second.begin() + 4), bound_route_deletes(FULL_PLAN));
  EXPECT_EQ(second[4], PKILL);
  // The restores follow the saved entries, whose order is free.
  EXPECT_EQ(restores_of(Commands(second.begin() + 5, second.begin() + 8)),
            (std::multiset<std::string>{"Wi-Fi|Empty", "USB 10/100 LAN|192.0.2.53|192.0.2.54",
                                        "Thunderbolt Bridge|198.51.100.1"}));
  EXPECT_EQ(second[8], route({"-nq", "delete", "-host", "203.0.113.7"}));
  EXPECT_EQ(
      Commands(second.begin() + 9, second.end()),
      (Commands{START_WIREGUARD_GO, setconf("utun7"), ifconfig({"utun7", "inet", "10.9.0.2/32", "10.9.0.2", "alias"}),
                ifconfig({"utun7", "mtu", "1280", "up"}), show_endpoints("utun7"), endpoint_route_query("198.51.100.9"),
                route({"-n", "get", "default"}),
                route({"-nq", "add", "-host", "198.51.100.9", "192.0.2.1"})} +
       split_routes("utun7") + set_dns_commands(HOST_SERVICES, {"10.9.0.1"}) + Commands{MONITOR}));
  // What the second tunnel saved is the host's own setting, not the first tunnel's servers.
  EXPECT_EQ(state_file(read_file(sandbox.host(STATE_FILE))),
            (StateFile{"utun7\n198.51.100.9\n",
                       {"Wi-Fi\tEmpty", "USB 10/100 LAN\t192.0.2.53 192.0.2.54", "Thunderbolt Bridge\t198.51.100.1"}}));
}

TEST_F(UpE2e, table_auto_and_main_never_reach_wg) {
  for (const std::string line : {"Table = auto\n", "table = main # the default\n"}) {
    SCOPED_TRACE(line);
    Sandbox sandbox;
    prepare_host(sandbox, {});
    sandbox.start();

    EXPECT_EQ(sandbox.request(up_request("[Interface]\nAddress = 10.8.0.2\n" + line + "PrivateKey = k\n")), OK);

    EXPECT_EQ(read_file(sandbox.host(CONF_FILE)), "[Interface]\nPrivateKey = k");
  }
}

TEST_F(UpE2e, address_and_mtu_values_end_at_a_comment_and_skip_empty_entries) {
  Sandbox sandbox;
  prepare_host(sandbox, {});
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request("Address = 10.8.0.2/32,, fd00::2/128 # me\nAddress = 10.8.0.3 10.8.0.4,\n"
                                       "MTU = 1420 # smaller for PPPoE\n")),
            OK);

  EXPECT_EQ(only(requested(sandbox), IFCONFIG_TOOL),
            (Commands{ifconfig({"utun7", "inet", "10.8.0.2/32", "10.8.0.2", "alias"}),
                      ifconfig({"utun7", "inet6", "add", "fd00::2/128"}),
                      ifconfig({"utun7", "inet", "10.8.0.3", "10.8.0.3", "alias"}),
                      ifconfig({"utun7", "inet", "10.8.0.4", "10.8.0.4", "alias"}),
                      ifconfig({"utun7", "mtu", "1420", "up"})}));
}

TEST_F(UpE2e, wg_loads_a_private_conf_file_holding_only_the_lines_for_wg) {
  Sandbox sandbox;
  prepare_host(sandbox, {});
  sandbox.script(
      "wg", R"([ "$1" = setconf ] && { stat -c %a "$3" >/harness/conf-mode; cat "$3" >/harness/conf-seen; }; true)");
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request("Address = 10.8.0.2\nPrivateKey = k\nPostUp = x\n  \n")), OK);

  EXPECT_EQ(read_file(sandbox.host("/harness/conf-mode")), "600\n");
  EXPECT_EQ(read_file(sandbox.host("/harness/conf-seen")), "PrivateKey = k\n  ");
}

TEST_F(UpE2e, an_ipv6_address_that_ifconfig_rejects_is_passed_over) {
  Sandbox sandbox;
  prepare_host(sandbox, {});
  sandbox.script("ifconfig", R"([ "$2" = inet6 ] && exit 1; true)");
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request("Address = fd00::2/64, 10.8.0.2/24\n")), OK);

  EXPECT_EQ(only(requested(sandbox), IFCONFIG_TOOL),
            (Commands{ifconfig({"utun7", "inet6", "add", "fd00::2/64"}),
                      ifconfig({"utun7", "inet", "10.8.0.2/24", "10.8.0.2", "alias"}),
                      ifconfig({"utun7", "mtu", "1280", "up"})}));
  EXPECT_EQ(read_file(sandbox.host(STATE_FILE)), "utun7\n\n" + FULL_PLAN_RECORD);
}

TEST_F(UpE2e, every_peers_endpoint_gets_a_host_route_that_down_removes) {
  Sandbox sandbox;
  prepare_host(sandbox);
  sandbox.script("wg", WG_IN_ANY_ORDER);
  // wg reports the second peer at another address than the one configured:
  // a numeric Endpoint is routed as written.
  write_file(sandbox.host("/harness/wg-endpoints"),
             "Q0NDQw==\t[2001:db8::9]:51820\nQUFBQQ==\t203.0.113.7:51820\nQkJCQg==\t198.51.100.30:51820\n");
  write_file(sandbox.host("/harness/wg-calls"), "1\n");  // the first listing starts with the first peer's line
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request(THREE_PEERS_CONF)), OK);
  sandbox.wait_for_monitors(1);

  const Commands routes =
      Commands{endpoint_route_query("203.0.113.7"), endpoint_route_query("198.51.100.3"),
               endpoint_route_query("2001:db8::9"), route({"-n", "get", "default"}),
               route({"-nq", "add", "-host", "203.0.113.7", "192.0.2.1"}),
               route({"-nq", "add", "-host", "198.51.100.3", "192.0.2.1"}), route({"-n", "get", "-inet6", "default"}),
               route({"-nq", "add", "-inet6", "-host", "2001:db8::9", "fe80::1%en0"})} +
      split_routes("utun7") + Commands{MONITOR};
  EXPECT_EQ(only(requested(sandbox), ROUTE_TOOL), routes);
  EXPECT_EQ(state_file(read_file(sandbox.host(STATE_FILE))),
            (StateFile{"utun7\n203.0.113.7\n",
                       {"endpoint 198.51.100.3", "endpoint 2001:db8::9", "Wi-Fi\tEmpty",
                        "USB 10/100 LAN\t192.0.2.53 192.0.2.54", "Thunderbolt Bridge\t198.51.100.1"}}));
  EXPECT_EQ(read_file(sandbox.host(FOLLOW_FILE)),
            "192.0.2.1\n10.8.0.1\nroute 203.0.113.7 192.0.2.1\nroute 198.51.100.3 192.0.2.1\n"
            "route 2001:db8::9 fe80::1%en0\n");
  EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), "203.0.113.7\n198.51.100.3\n2001:db8::9\n");
  const Commands before = sandbox.commands();

  EXPECT_EQ(sandbox.request("down\n"), OK);

  EXPECT_EQ(
      only(since(sandbox, before), ROUTE_TOOL),
      (bound_route_deletes(FULL_PLAN) + Commands{route({"-nq", "delete", "-host", "203.0.113.7"}),
                                                 route({"-nq", "delete", "-host", "198.51.100.3"}),
                                                 route({"-nq", "delete", "-inet6", "-host", "2001:db8::9"})}));
  EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), "");
  EXPECT_FALSE(fs::exists(sandbox.host(STATE_FILE)));
}

TEST_F(UpE2e, an_endpoint_host_that_route_would_read_as_an_option_gets_no_host_route) {
  Sandbox sandbox;
  prepare_host(sandbox);
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request("[Interface]\nAddress = 10.8.0.2\n[Peer]\nEndpoint = -ifscope:51820\n")), OK);
  EXPECT_EQ(read_file(sandbox.host(STATE_FILE)), "utun7\n\n" + FULL_PLAN_RECORD);
  sandbox.wait_for_monitors(1);
  EXPECT_EQ(sandbox.request("down\n"), OK);

  EXPECT_EQ(only(requested(sandbox), ROUTE_TOOL), Commands{route({"-n", "get", "default"})} + split_routes("utun7") +
                                                      Commands{MONITOR} + bound_route_deletes(FULL_PLAN));
}

TEST_F(UpE2e, a_tunnel_up_is_logged_in_one_line_of_counts_without_the_configuration) {
  Sandbox sandbox;
  prepare_host(sandbox);
  sandbox.start();

  ASSERT_EQ(sandbox.request(up_request(FULL_CONF + "DNS = corp.example\n")), OK);
  ASSERT_EQ(sandbox.request("ping\n"), OK);

  const std::string log = sandbox.daemon_stderr();
  EXPECT_NE(log.find(" info tunnel up: interface utun7, endpoint 203.0.113.7, 2 addresses, 2 DNS servers, "
                     "1 search domains, 1 peers\n"),
            std::string::npos)
      << log;
  for (const char* secret : {"cHJpdmF0ZQ==", "cHVibGlj"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace

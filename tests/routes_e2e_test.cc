// The routes of "up " as the peers' AllowedIPs ask for them, against the
// unchanged daemon in the sandbox: a split tunnel routes its prefixes and
// gives an endpoint outside them no host route; a tunnel that takes a whole
// family, or names nothing, runs exactly the commands it always has.
#include <string>
#include <vector>

#include "host.h"

namespace {

using namespace harness;

const std::vector<Service> SERVICES = {
    {.name = "Wi-Fi"},
    {.name = "USB 10/100 LAN", .servers = "192.0.2.53\n"},
};

const std::string INTERFACE_SECTION =
    "[Interface]\n"
    "PrivateKey = cHJpdmF0ZQ==\n"
    "Address = 10.8.0.2/32, fd00::2/128\n";

// A configuration with one peer at 203.0.113.7 whose AllowedIPs are `allowed_ips`.
std::string conf_routing(const std::string& allowed_ips, const std::string& dns = "10.20.0.53") {
  return INTERFACE_SECTION + "DNS = " + dns +
         "\n\n[Peer]\nPublicKey = cHVibGlj\nEndpoint = 203.0.113.7:51820\nAllowedIPs = " + allowed_ips + "\n";
}

Commands four_routes() {
  return {route({"-nq", "add", "-net", "0.0.0.0/1", "-interface", "utun7"}),
          route({"-nq", "add", "-net", "128.0.0.0/1", "-interface", "utun7"}),
          route({"-nq", "add", "-inet6", "::/1", "-interface", "utun7"}),
          route({"-nq", "add", "-inet6", "8000::/1", "-interface", "utun7"})};
}

Command net(const std::string& prefix) { return route({"-nq", "add", "-net", prefix, "-interface", "utun7"}); }
Command net6(const std::string& prefix) {
  return route({"-nq", "add", "-inet6", "-net", prefix, "-interface", "utun7"});
}

const Command GET_DEFAULT = route({"-n", "get", "default"});
const Command ENDPOINT_ROUTE = route({"-nq", "add", "-host", "203.0.113.7", "192.0.2.1"});

class RoutesE2e : public SandboxTest {
 protected:
  // Brings `conf` up on a fresh Mac and gives back the route commands of "up ".
  Commands route_commands_of_up(Sandbox& sandbox, const std::string& conf) {
    fake_a_mac(sandbox, SERVICES);
    sandbox.start();
    EXPECT_EQ(sandbox.request(up_request(conf)), OK) << sandbox.daemon_stderr();
    sandbox.wait_for_monitors(1);
    Commands routes = only(requested(sandbox), ROUTE_TOOL);
    if (!routes.empty() && routes.back() == MONITOR) routes.pop_back();
    return routes;
  }
};

TEST_F(RoutesE2e, a_split_tunnel_routes_its_prefixes_and_gives_an_endpoint_outside_them_no_host_route) {
  Sandbox sandbox;
  const Commands routes =
      route_commands_of_up(sandbox, conf_routing("10.20.0.0/16, fd00:20::/48\nAllowedIPs = 192.168.50.7/24"));

  EXPECT_EQ(routes, (Commands{net("10.20.0.0/16"), net("192.168.50.0/24"), net6("fd00:20::/48")}));
  const std::string state = read_file(sandbox.host(STATE_FILE));
  EXPECT_EQ(state.substr(0, state.find('\n', state.find('\n') + 1) + 1), "utun7\n\n") << state;

  const Commands before = sandbox.commands();
  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(only(since(sandbox, before), ROUTE_TOOL), Commands{});
  EXPECT_EQ(host_dns(sandbox, SERVICES), dns_of(SERVICES));
}

TEST_F(RoutesE2e, a_split_tunnel_that_covers_the_endpoint_routes_it_through_the_gateway_and_down_deletes_it) {
  Sandbox sandbox;
  const Commands routes = route_commands_of_up(sandbox, conf_routing("10.20.0.0/16, 203.0.113.0/24"));

  EXPECT_EQ(routes, (Commands{GET_DEFAULT, ENDPOINT_ROUTE, net("10.20.0.0/16"), net("203.0.113.0/24")}));
  const Commands before = sandbox.commands();
  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(only(since(sandbox, before), ROUTE_TOOL), Commands{route({"-nq", "delete", "-host", "203.0.113.7"})});
}

TEST_F(RoutesE2e, of_several_peers_only_those_whose_endpoint_a_routed_prefix_covers_get_a_host_route) {
  Sandbox sandbox;
  const Commands routes = route_commands_of_up(
      sandbox, INTERFACE_SECTION +
                   "\n[Peer]\nPublicKey = b2ZmaWNl\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 10.20.0.0/16\n"
                   "\n[Peer]\nPublicKey = aG9tZQ==\nEndpoint = 198.51.100.9:51820\nAllowedIPs = 198.51.100.0/24\n"
                   "\n[Peer]\nPublicKey = bGFi\nEndpoint = [2001:db8::7]:51820\nAllowedIPs = fd00:30::/48\n");

  EXPECT_EQ(routes, (Commands{GET_DEFAULT, route({"-nq", "add", "-host", "198.51.100.9", "192.0.2.1"}),
                              net("10.20.0.0/16"), net("198.51.100.0/24"), net6("fd00:30::/48")}));
  const Commands before = sandbox.commands();
  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(only(since(sandbox, before), ROUTE_TOOL), Commands{route({"-nq", "delete", "-host", "198.51.100.9"})});
}

TEST_F(RoutesE2e, a_tunnel_that_takes_a_whole_family_or_names_nothing_runs_the_commands_it_always_has) {
  const Commands with_endpoint = Commands{GET_DEFAULT, ENDPOINT_ROUTE} + four_routes();
  struct Case {
    std::string conf;
    Commands routes;
  };
  const Case cases[] = {
      {conf_routing("0.0.0.0/0, ::/0"), with_endpoint},
      {conf_routing("0.0.0.0/0"), with_endpoint},
      {conf_routing("::/0"), with_endpoint},
      {conf_routing("10.20.0.0/16\nAllowedIPs = 0.0.0.0/1, 128.0.0.0/1"), with_endpoint},
      {INTERFACE_SECTION + "\n[Peer]\nPublicKey = cHVibGlj\nEndpoint = 203.0.113.7:51820\n", with_endpoint},
      {INTERFACE_SECTION, Commands{GET_DEFAULT} + four_routes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    Sandbox sandbox;
    EXPECT_EQ(route_commands_of_up(sandbox, c.conf), c.routes);
  }
}

TEST_F(RoutesE2e, allowed_ips_that_cannot_be_routed_are_refused_while_the_running_tunnel_stays) {
  Sandbox sandbox;
  fake_a_mac(sandbox, SERVICES);
  sandbox.start();
  ASSERT_EQ(sandbox.request(up_request(conf_routing("0.0.0.0/0, ::/0"))), OK);
  sandbox.wait_for_monitors(1);
  const std::string state = read_file(sandbox.host(STATE_FILE));

  std::string many;
  for (int i = 0; i < 257; ++i) {
    many += (i ? ", 10.1." : "10.1.") + std::to_string(i / 200) + "." + std::to_string(i % 200);
  }
  struct Case {
    std::string allowed_ips;
    std::string error;
  };
  const Case cases[] = {
      {many, "слишком много маршрутов в конфигурации (не больше 256)"},
      {"10.20.0.0/16, 10.0.0.0/33", "недопустимое значение AllowedIPs: 10.0.0.0/33"},
  };
  for (const Case& c : cases) {
    const Commands before = sandbox.commands();
    EXPECT_EQ(sandbox.request(up_request(conf_routing(c.allowed_ips))), error_reply(c.error));
    EXPECT_EQ(since(sandbox, before), Commands{});
    EXPECT_EQ(read_file(sandbox.host(STATE_FILE)), state);
  }
}

TEST_F(RoutesE2e, dns_servers_outside_every_routed_prefix_are_set_with_a_warning) {
  struct Case {
    std::string dns;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"10.20.0.53, corp.example", {}},
      {"10.8.0.1, 10.20.0.53, 2001:db8::53",
       {"warn 2 of 3 DNS servers lie outside the tunnel's routes: their queries leave beside the tunnel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dns);
    Sandbox sandbox;
    route_commands_of_up(sandbox, conf_routing("10.20.0.0/16", c.dns));
    EXPECT_EQ(events_starting(sandbox, "warn "), c.warnings);
    for (const auto& [service, servers] : host_dns(sandbox, SERVICES)) EXPECT_NE(servers, dns_of(SERVICES).at(service));
  }
}

}  // namespace

// The routes of "up " as the peers' AllowedIPs ask for them, against the
// unchanged daemon in the sandbox: a split tunnel routes its prefixes and
// gives an endpoint outside them no host route; a tunnel that takes a whole
// family, or names nothing, runs exactly the commands it always has.
#include <filesystem>
#include <string>
#include <vector>

#include "host.h"
#include "tunnel.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

// The first service has no servers of its own and the second has one, so checks of the DNS cover
// both starting states. The slash in the second name also exercises the mapping to a store file,
// where it becomes an underscore.
const std::vector<Service> SERVICES = {
    {.name = "Wi-Fi"},
    {.name = "USB 10/100 LAN", .servers = "192.0.2.53\n"},
};

// Ends after the addresses with a line feed, so a caller can append a DNS line, peers, or nothing.
// It has an address of each family.
const std::string INTERFACE_SECTION =
    "[Interface]\n"
    "PrivateKey = cHJpdmF0ZQ==\n"
    "Address = 10.8.0.2/32, fd00::2/128\n";

// A configuration with one peer at 203.0.113.7 whose AllowedIPs are `allowed_ips`.
std::string conf_routing(const std::string& allowed_ips, const std::string& dns = "10.20.0.53") {
  // `allowed_ips` is pasted in as it stands on the last line, so a value may hold a line feed and
  // a further "AllowedIPs = " line; some tests give a peer two such lines this way.
  return INTERFACE_SECTION + "DNS = " + dns +
         "\n\n[Peer]\nPublicKey = cHVibGlj\nEndpoint = 203.0.113.7:51820\nAllowedIPs = " + allowed_ips + "\n";
}

// The halves of IPv6 are added without "-net", unlike the prefixes of net6. The order matters too,
// because the lists are compared element by element.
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

// The question for the current default gateway. In these tests it comes before a host route to an
// endpoint is added, whose last argument is that gateway.
const Command GET_DEFAULT = route({"-n", "get", "default"});
const Command ENDPOINT_ROUTE = route({"-nq", "add", "-host", "203.0.113.7", "192.0.2.1"});

class RoutesE2e : public SandboxTest {
 protected:
  // Brings `conf` up on a fresh Mac and gives back the route commands of "up ".
  Commands route_commands_of_up(Sandbox& sandbox, const std::string& conf) {
    fake_a_mac(sandbox, SERVICES);
    sandbox.start();
    // A function that returns a value cannot use ASSERT_EQ, which returns void. A failed "up " is
    // recorded here and the helper goes on, so the daemon's log is attached to explain what
    // follows.
    EXPECT_EQ(sandbox.request(up_request(conf)), OK) << sandbox.daemon_stderr();
    // Without this wait, whether the monitor's command is already in the record would depend on
    // timing.
    sandbox.wait_for_monitors(1);
    Commands routes = only(requested(sandbox), ROUTE_TOOL);
    // The monitor is run with the same tool, so only() keeps it. It is dropped just where it comes
    // last; anywhere else it stays in the list and makes the comparison fail.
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
  // Cuts the state after its second line feed: "utun7\n\n" has its line feeds at 5 and 6, so seven
  // characters are compared. The second line is empty because no host route was added; the whole
  // state is printed on failure.
  EXPECT_EQ(state.substr(0, state.find('\n', state.find('\n') + 1) + 1), "utun7\n\n") << state;

  // since() skips as many commands as this snapshot holds, so it has to be taken after "up " has
  // settled and before "down" is sent.
  const Commands before = sandbox.commands();
  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(only(since(sandbox, before), ROUTE_TOOL),
            bound_route_deletes({"10.20.0.0/16", "192.168.50.0/24", "fd00:20::/48"}));
  EXPECT_EQ(host_dns(sandbox, SERVICES), dns_of(SERVICES));
}

TEST_F(RoutesE2e, a_split_tunnel_that_covers_the_endpoint_routes_it_through_the_gateway_and_down_deletes_it) {
  Sandbox sandbox;
  const Commands routes = route_commands_of_up(sandbox, conf_routing("10.20.0.0/16, 203.0.113.0/24"));

  EXPECT_EQ(routes, (Commands{endpoint_route_query("203.0.113.7"), GET_DEFAULT, ENDPOINT_ROUTE, net("10.20.0.0/16"),
                              net("203.0.113.0/24")}));
  const Commands before = sandbox.commands();
  EXPECT_EQ(sandbox.request("down\n"), OK);
  // The reverse concern on the way down: the host route is deleted last, after the prefix that
  // covers the endpoint is gone.
  EXPECT_EQ(only(since(sandbox, before), ROUTE_TOOL), bound_route_deletes({"10.20.0.0/16", "203.0.113.0/24"}) +
                                                          Commands{route({"-nq", "delete", "-host", "203.0.113.7"})});
}

TEST_F(RoutesE2e, of_several_peers_only_those_whose_endpoint_a_routed_prefix_covers_get_a_host_route) {
  Sandbox sandbox;
  const Commands routes = route_commands_of_up(
      sandbox, INTERFACE_SECTION +
                   "\n[Peer]\nPublicKey = b2ZmaWNl\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 10.20.0.0/16\n"
                   "\n[Peer]\nPublicKey = aG9tZQ==\nEndpoint = 198.51.100.9:51820\nAllowedIPs = 198.51.100.0/24\n"
                   "\n[Peer]\nPublicKey = bGFi\nEndpoint = [2001:db8::7]:51820\nAllowedIPs = fd00:30::/48\n");

  EXPECT_EQ(routes, (Commands{endpoint_route_query("198.51.100.9"), GET_DEFAULT,
                              route({"-nq", "add", "-host", "198.51.100.9", "192.0.2.1"}), net("10.20.0.0/16"),
                              net("198.51.100.0/24"), net6("fd00:30::/48")}));
  const Commands before = sandbox.commands();
  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(only(since(sandbox, before), ROUTE_TOOL),
            bound_route_deletes({"10.20.0.0/16", "198.51.100.0/24", "fd00:30::/48"}) +
                Commands{route({"-nq", "delete", "-host", "198.51.100.9"})});
}

TEST_F(RoutesE2e, a_tunnel_that_takes_a_whole_family_or_names_nothing_runs_the_commands_it_always_has) {
  // The full sequence for a tunnel with an endpoint: three commands for the host route, then the
  // four halves.
  const Commands with_endpoint = Commands{endpoint_route_query("203.0.113.7"), GET_DEFAULT, ENDPOINT_ROUTE} + four_routes();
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
    // A new sandbox for each case, so that the command record and the fakes' tables start afresh.
    Sandbox sandbox;
    EXPECT_EQ(route_commands_of_up(sandbox, c.conf), c.routes);
  }
}

// route(8) exits 0 whatever the kernel says: the table alone tells that the
// host route to the endpoint was there before "up ", the user's own through
// another gateway, which "up " leaves as it is and "down" never deletes.
TEST_F(RoutesE2e, the_users_own_host_route_to_the_endpoint_survives_up_and_down) {
  Sandbox sandbox;
  fake_a_mac(sandbox, SERVICES);
  write_file(sandbox.host("/harness/host-routes"), "203.0.113.7\n");
  fs::create_directories(sandbox.host("/harness/route-via"));
  write_file(sandbox.host("/harness/route-via/203.0.113.7"), "192.0.2.254\n");
  sandbox.start();

  ASSERT_EQ(sandbox.request(up_request(conf_routing("0.0.0.0/0, ::/0"))), OK);
  sandbox.wait_for_monitors(1);
  const std::string state = read_file(sandbox.host(STATE_FILE));
  EXPECT_EQ(state.substr(0, state.find('\n', state.find('\n') + 1) + 1), "utun7\n\n") << state;
  // The route found is noted in the state as the user's, while the second line stays empty.
  EXPECT_NE(state.find("\nuser-route 203.0.113.7"), std::string::npos) << state;
  EXPECT_EQ(sandbox.request("down\n"), OK);

  for (const Command& command : only(requested(sandbox), ROUTE_TOOL)) {
    // The order of the tests guards the indexes: {"-n", "monitor"} has two arguments and is
    // accepted before args[2] is read. A "get" with "-host" is a question and may run; an add or
    // delete with "-host" in third place fails the check.
    EXPECT_TRUE(command.args.size() < 2 || command.args[1] == "get" || command.args[1] == "monitor" ||
                command.args[2] != "-host")
        << "a host route command ran: " << command.args[1] << " " << command.args[3];
  }
  EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), "203.0.113.7\n");
  EXPECT_EQ(read_file(sandbox.host("/harness/route-via/203.0.113.7")), "192.0.2.254\n");
  EXPECT_EQ(read_file(sandbox.host("/harness/net-routes")), "");
}

// xnu takes an interface's routes away with it only for a family it had an
// address of: a tunnel of one family that routes everything leaves the other
// family's halves behind its interface. "down" deletes them by destination
// once route(8) no longer knows the interface.
TEST_F(RoutesE2e, the_halves_of_the_family_without_an_address_are_gone_after_down_once_the_interface_went) {
  struct Case {
    std::string address;
    std::string allowed_ips;
    std::string left_behind;  // by the interface that went
  };
  const Case cases[] = {
      {"10.8.0.2/32", "0.0.0.0/0", "::/1 utun7\n8000::/1 utun7\n"},
      {"fd00::2/128", "::/0", "0.0.0.0/1 utun7\n128.0.0.0/1 utun7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Sandbox sandbox;
    fake_a_mac(sandbox, SERVICES);
    sandbox.start();
    // The peer has no endpoint and there is no DNS line, which is why the state can be compared
    // whole below: the interface, an empty line and the record of the plan.
    ASSERT_EQ(sandbox.request(up_request("[Interface]\nPrivateKey = cHJpdmF0ZQ==\nAddress = " + c.address +
                                         "\n[Peer]\nPublicKey = cHVibGlj\nAllowedIPs = " + c.allowed_ips + "\n")),
              OK);
    sandbox.wait_for_monitors(1);
    EXPECT_EQ(read_file(sandbox.host(STATE_FILE)), "utun7\n\n" + FULL_PLAN_RECORD);
    ASSERT_EQ(sandbox.run_inside({"/fakes/interface-gone", "utun7"}).status, 0);
    // Checked before "down" runs: unless the other family's halves are really left in the table,
    // an empty table at the end would prove nothing.
    ASSERT_EQ(read_file(sandbox.host("/harness/net-routes")), c.left_behind);
    const Commands before = sandbox.commands();

    EXPECT_EQ(sandbox.request("down\n"), OK);

    // These deletes name no interface, and the IPv6 ones carry "-net" although the adds of the
    // halves do not.
    const Commands by_destination = {route({"-nq", "delete", "-net", "0.0.0.0/1"}),
                                     route({"-nq", "delete", "-net", "128.0.0.0/1"}),
                                     route({"-nq", "delete", "-inet6", "-net", "::/1"}),
                                     route({"-nq", "delete", "-inet6", "-net", "8000::/1"})};
    // A single delete bound to the interface is tried. As the interface is gone, the daemon then
    // deletes all four halves by destination, including the two that went with the interface.
    EXPECT_EQ(only(since(sandbox, before), ROUTE_TOOL), Commands{bound_route_deletes(FULL_PLAN)[0]} + by_destination);
    EXPECT_EQ(read_file(sandbox.host("/harness/net-routes")), "");
    EXPECT_FALSE(fs::exists(sandbox.host(STATE_FILE)));
  }
}

// Without "-host", route(8) reads 203.0.113.0 as the network 203.0.113.0/24
// and the kernel answers only a route of exactly that network: a re-check
// would find the endpoint's host route missing and add it again each time.
TEST_F(RoutesE2e, a_recheck_asks_for_the_host_route_of_an_endpoint_that_ends_in_zero_and_leaves_it_alone) {
  Sandbox sandbox;
  fake_a_mac(sandbox, SERVICES);
  // Answers "show" with a peer's key and endpoint, parted by a tab. The closing `true` keeps the
  // exit status at 0 for other subcommands such as "setconf", where the test in brackets fails.
  sandbox.script("wg", R"([ "$1" = show ] && printf 'cHVibGlj\t203.0.113.0:51820\n'; true)");
  sandbox.start();
  ASSERT_EQ(sandbox.request(up_request("[Interface]\nPrivateKey = cHJpdmF0ZQ==\nAddress = 10.8.0.2/32\n[Peer]\n"
                                       "PublicKey = cHVibGlj\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.0:51820\n")),
            OK);
  sandbox.wait_for_monitors(1);
  ASSERT_EQ(read_file(sandbox.host("/harness/host-routes")), "203.0.113.0\n");
  const Commands before = sandbox.commands();

  sandbox.route_event("RTM_IFINFO: iface status change: len 112, if# 4, flags:<UP,BROADCAST,RUNNING>");
  // The re-check is expected to run three commands: the list of endpoints, the default gateway and
  // the query for the host route.
  sandbox.wait_for_commands(before.size() + 3);
  EXPECT_EQ(sandbox.request("ping\n"), OK);  // served once the re-check is over

  // The comparison is exact, so an add after the query would fail it.
  EXPECT_EQ(since(sandbox, before), (Commands{show_endpoints("utun7"), GET_DEFAULT,
                                              route({"-n", "get", "-host", "203.0.113.0"})}));
  EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), "203.0.113.0\n");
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
  // In the second case the first prefix is valid: one bad entry refuses the whole configuration,
  // and the error names that entry alone.
  const Case cases[] = {
      {many, "слишком много маршрутов в конфигурации (не больше 256)"},
      {"10.20.0.0/16, 10.0.0.0/33", "недопустимое значение AllowedIPs: 10.0.0.0/33"},
  };
  for (const Case& c : cases) {
    const Commands before = sandbox.commands();
    EXPECT_EQ(sandbox.request(up_request(conf_routing(c.allowed_ips))), error_reply(c.error));
    // The refusal has to come before any command runs, so that the tunnel already up keeps its
    // routes and its state file byte for byte.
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
    // The warning does not stop the change: the servers of each service must differ from those it
    // began with.
    for (const auto& [service, servers] : host_dns(sandbox, SERVICES)) EXPECT_NE(servers, dns_of(SERVICES).at(service));
  }
}

}  // namespace

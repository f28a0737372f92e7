// The tunnel follows the network, and a tunnel that is gone is cleaned up:
// the unchanged daemon in the sandbox with recording fakes. The route fake
// answers `route -n get` with the gateway in /harness/gateway (or
// gateway6), wg shows the endpoint in /harness/wg-endpoints, and a test
// injects routing messages into the running `route -n monitor`.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "kill_points.h"
#include "rounds.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const Command SHOW_ENDPOINTS = show_endpoints("utun7");

const std::string RTM_ADD = "RTM_ADD: Add Route: len 172, pid: 240, seq 1, errno 0, flags:<UP,GATEWAY,DONE,STATIC>";
const std::string RTM_IFINFO = "RTM_IFINFO: iface status change: len 112, if# 4, flags:<UP,BROADCAST,RUNNING>";

// wg: `show IF endpoints` prints /harness/wg-endpoints; it fails while
// /harness/wg-fails exists, and once for each line of /harness/wg-fails-once.
constexpr const char* WG_SCRIPT = R"sh(
if [ "$1" = show ]; then
  if [ -s /harness/wg-fails-once ]; then
    sed -i 1d /harness/wg-fails-once; echo 'Unable to access interface: No such device' >&2; exit 1
  fi
  if [ -f /harness/wg-fails ]; then echo 'Unable to access interface: No such device' >&2; exit 1; fi
  cat /harness/wg-endpoints 2>/dev/null
fi
true
)sh";

// pkill notes whether a route monitor of the daemon still ran when it was started.
constexpr const char* PKILL_SCRIPT = R"sh(
for dir in /proc/[0-9]*; do
  [ "$(cat "$dir/comm" 2>/dev/null)" = tail ] && echo "${dir#/proc/}" >>/harness/monitor-at-pkill
done
true
)sh";

const std::vector<Service> SERVICES = {{.name = "Wi-Fi"},
                                       {.name = "USB 10/100 LAN", .servers = "192.0.2.53\n192.0.2.54\n"}};

// A Mac whose wg lists the peer of conf_with_endpoint (the tunnel is ours) and
// whose host route commands each note the state file's endpoint at that moment.
const Mac MAC = {.services = SERVICES,
                 .scripts = {{"wg", WG_SCRIPT}, {"pkill", PKILL_SCRIPT}},
                 .files = {{"/harness/gateway", "192.0.2.1\n"},
                           {"/harness/gateway6", "fe80::1%en0\n"},
                           {"/harness/wg-endpoints", "cHVibGlj\t203.0.113.7:51820\n"},
                           {"/harness/endpoint-at-route", ""}}};

std::string conf_with_endpoint(const std::string& endpoint, const std::string& dns = "") {
  return "[Interface]\nPrivateKey = cHJpdmF0ZQ==\nAddress = 10.8.0.2/32\n" + dns +
         "[Peer]\nPublicKey = cHVibGlj\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = " + endpoint + "\n";
}

// Brings a tunnel up and waits until its monitor runs; the commands so far.
Commands bring_up(Sandbox& sandbox, const std::string& conf) {
  EXPECT_EQ(sandbox.request(up_request(conf)), OK);
  sandbox.wait_for_monitors(1);
  return sandbox.commands();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Injects a routing message into a daemon that has no re-check pending and
// waits until the re-check it causes is over; the commands of that re-check.
Commands recheck_after(Sandbox& sandbox, const std::string& event) {
  const std::size_t round = rounds_started(sandbox, "re-check") + 1;
  sandbox.route_event(event);
  return commands_of_round(sandbox, "re-check", round);
}

// The route monitors the daemon runs now (host PIDs of its `tail` children).
std::vector<pid_t> running_monitors(const Sandbox& sandbox) {
  std::vector<pid_t> pids;
  const std::string task =
      "/proc/" + std::to_string(sandbox.daemon_pid()) + "/task/" + std::to_string(sandbox.daemon_pid()) + "/children";
  std::istringstream children(read_file(task));
  for (pid_t pid; children >> pid;) {
    if (read_file("/proc/" + std::to_string(pid) + "/comm") == "tail\n") pids.push_back(pid);
  }
  return pids;
}

// What a re-check that changes nothing asks: wg, the default gateway, the
// route of the pinned endpoint, and, with DNS servers, the listing and the
// servers of each service that has a saved value.
const Command GET_DEFAULT = route({"-n", "get", "default"});
const Command GET_ENDPOINT = route({"-n", "get", "-host", "203.0.113.7"});
const Commands DNS_QUERIES = {LIST_SERVICES, networksetup({"-getdnsservers", "Wi-Fi"}),
                              networksetup({"-getdnsservers", "USB 10/100 LAN"})};
const Commands QUIET = Commands{SHOW_ENDPOINTS, GET_DEFAULT, GET_ENDPOINT} + DNS_QUERIES;

// Route commands that change the table (add and delete), of `commands`.
std::size_t route_changes(const Commands& commands) {
  return static_cast<std::size_t>(std::count_if(commands.begin(), commands.end(), [](const Command& c) {
    return c.program == ROUTE_TOOL && c.args.size() > 1 && (c.args[1] == "add" || c.args[1] == "delete");
  }));
}

class FollowE2e : public SandboxTest {};

TEST_F(FollowE2e, the_host_route_goes_to_the_address_wg_uses_never_to_a_name) {
  struct Case {
    const char* name;
    std::string endpoint;      // in the configuration
    std::string wg_endpoints;  // what `wg show IF endpoints` prints
    Commands routed;           // the gateway query and the host route
    std::string recorded;      // the endpoint line of STATE_FILE
    Commands removed;          // what "down" runs for it
  };
  const Case cases[] = {
      {"a name that wg resolved to IPv4",
       "vpn.example.org:51820",
       "cHVibGlj\t198.51.100.20:51820\n",
       {endpoint_route_query("198.51.100.20"), route({"-n", "get", "default"}),
        route({"-nq", "add", "-host", "198.51.100.20", "192.0.2.1"})},
       "198.51.100.20",
       {route({"-nq", "delete", "-host", "198.51.100.20"})}},
      {"a name that wg resolved to IPv6",
       "vpn.example.org:51820",
       "cHVibGlj\t[2001:db8::20]:51820\n",
       {endpoint_route_query("2001:db8::20"), route({"-n", "get", "-inet6", "default"}),
        route({"-nq", "add", "-inet6", "-host", "2001:db8::20", "fe80::1%en0"})},
       "2001:db8::20",
       {route({"-nq", "delete", "-inet6", "-host", "2001:db8::20"})}},
      {"wg shows (none): the numeric configured host",
       "203.0.113.7:51820",
       "cHVibGlj\t(none)\n",
       {endpoint_route_query("203.0.113.7"), route({"-n", "get", "default"}),
        route({"-nq", "add", "-host", "203.0.113.7", "192.0.2.1"})},
       "203.0.113.7",
       {route({"-nq", "delete", "-host", "203.0.113.7"})}},
      {"wg shows (none) for a name: no host route",
       "vpn.example.org:51820",
       "cHVibGlj\t(none)\n",
       {route({"-n", "get", "default"})},
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    prepare_mac(sandbox, MAC);
    write_file(sandbox.host("/harness/wg-endpoints"), c.wg_endpoints);
    sandbox.start();

    bring_up(sandbox, conf_with_endpoint(c.endpoint));
    EXPECT_EQ(lines_of(read_file(sandbox.host(STATE_FILE))).at(1), c.recorded);
    EXPECT_EQ(sandbox.request("down\n"), OK);

    const Commands routes = only(sandbox.commands(), ROUTE_TOOL);
    ASSERT_GE(routes.size(), c.routed.size() + 5);
    EXPECT_EQ(Commands(routes.begin(), routes.begin() + static_cast<long>(c.routed.size())), c.routed);
    // The four split routes come in between.
    EXPECT_EQ(Commands(routes.begin() + static_cast<long>(c.routed.size()) + 4, routes.end()),
              Commands{MONITOR} + bound_route_deletes(FULL_PLAN) + c.removed);
    for (const Command& command : routes) {
      for (const std::string& arg : command.args) EXPECT_EQ(arg.find("example"), std::string::npos) << arg;
    }
  }
}

TEST_F(FollowE2e, a_failing_wg_leaves_the_numeric_configured_host_and_nothing_for_a_name) {
  for (const std::string& host : {std::string("203.0.113.7"), std::string("vpn.example.org")}) {
    SCOPED_TRACE(host);
    Sandbox sandbox;
    prepare_mac(sandbox, MAC);
    write_file(sandbox.host("/harness/wg-fails-once"), "show endpoints\n");
    sandbox.start();

    bring_up(sandbox, conf_with_endpoint(host + ":51820"));

    const bool numeric = host == "203.0.113.7";
    EXPECT_EQ(read_file(sandbox.host(STATE_FILE)), "utun7\n" + (numeric ? host : "") +
                                                       "\nroute 0.0.0.0/1\nroute 128.0.0.0/1\nroute ::/1\nroute 8000::/1");
    const Commands routes = only(sandbox.commands(), ROUTE_TOOL);
    EXPECT_EQ(std::count(routes.begin(), routes.end(), route({"-nq", "add", "-host", host, "192.0.2.1"})),
              numeric ? 1 : 0);
  }
}

TEST_F(FollowE2e, a_new_gateway_moves_the_host_route_and_an_address_wg_reports_later_is_never_routed) {
  struct Case {
    const char* name;
    std::string gateway;       // /harness/gateway after the change
    std::string wg_endpoints;  // after the change
    Commands recheck;
    std::string follow_file;
  };
  const Case cases[] = {
      {"new gateway", "192.0.2.254\n", "cHVibGlj\t203.0.113.7:51820\n",
       Commands{SHOW_ENDPOINTS, GET_DEFAULT, route({"-nq", "delete", "-host", "203.0.113.7"}),
                route({"-nq", "add", "-host", "203.0.113.7", "192.0.2.254"})} +
           DNS_QUERIES,
       "192.0.2.254\n10.8.0.1\nroute 203.0.113.7 192.0.2.254\n"},
      {"the peer's packets now come from another address (a router may have chosen it)", "192.0.2.1\n",
       "cHVibGlj\t10.8.0.1:4500\n", QUIET, "192.0.2.1\n10.8.0.1\nroute 203.0.113.7 192.0.2.1\n"},
      {"no default route any more", "", "cHVibGlj\t203.0.113.7:51820\n",
       Commands{SHOW_ENDPOINTS, GET_DEFAULT, route({"-nq", "delete", "-host", "203.0.113.7"})} + DNS_QUERIES,
       "\n10.8.0.1\nroute 203.0.113.7 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    prepare_mac(sandbox, MAC);
    sandbox.start();
    bring_up(sandbox, conf_with_endpoint("203.0.113.7:51820", "DNS = 10.8.0.1\n"));
    write_file(sandbox.host("/harness/gateway"), c.gateway);
    write_file(sandbox.host("/harness/wg-endpoints"), c.wg_endpoints);

    const Commands recheck = recheck_after(sandbox, RTM_ADD);

    EXPECT_EQ(recheck, c.recheck);
    EXPECT_EQ(read_file(sandbox.host(FOLLOW_FILE)), c.follow_file);
    EXPECT_EQ(lines_of(read_file(sandbox.host(STATE_FILE))).at(1), "203.0.113.7");
    for (const Command& command : only(sandbox.commands(), ROUTE_TOOL)) {
      for (const std::string& arg : command.args) EXPECT_NE(arg, "10.8.0.1");
    }
    if (c.gateway == "192.0.2.254\n") {
      EXPECT_NE(sandbox.daemon_stderr().find("moved from gateway 192.0.2.1 to 192.0.2.254"), std::string::npos)
          << sandbox.daemon_stderr();
    }
    EXPECT_EQ(sandbox.request("down\n"), OK);
    EXPECT_EQ(only(sandbox.commands(), ROUTE_TOOL).back(), route({"-nq", "delete", "-host", "203.0.113.7"}));
  }
}

TEST_F(FollowE2e, a_follow_record_that_cannot_be_written_never_makes_rechecks_move_the_route_again) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  sandbox.start();
  bring_up(sandbox, conf_with_endpoint("203.0.113.7:51820", "DNS = 10.8.0.1\n"));
  // The follow record is written through a temporary file; a directory in
  // its place makes every write fail.
  fs::create_directories(sandbox.host(FOLLOW_TEMP_FILE));
  write_file(sandbox.host("/harness/gateway"), "192.0.2.254\n");

  const Commands moved = recheck_after(sandbox, RTM_ADD);
  EXPECT_EQ(route_changes(moved), 2u);
  // The route commands of the move are routing events themselves.
  for (int event = 0; event < 3; ++event) {
    const Commands quiet = recheck_after(sandbox, RTM_ADD);
    EXPECT_EQ(quiet, QUIET);
  }
  EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), "203.0.113.7\n");
}

TEST_F(FollowE2e, a_host_route_the_system_dropped_is_added_again_through_the_recorded_gateway) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  sandbox.start();
  bring_up(sandbox, conf_with_endpoint("203.0.113.7:51820", "DNS = 10.8.0.1\n"));
  // The kernel drops the route with its interface, without a message of its own.
  write_file(sandbox.host("/harness/host-routes"), "");

  const Commands recheck = recheck_after(sandbox, RTM_IFINFO);

  const Commands readded = {SHOW_ENDPOINTS, GET_DEFAULT, GET_ENDPOINT, route({"-nq", "delete", "-host", "203.0.113.7"}),
                            route({"-nq", "add", "-host", "203.0.113.7", "192.0.2.1"})};
  EXPECT_EQ(recheck, readded + DNS_QUERIES);
  EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), "203.0.113.7\n");
  EXPECT_EQ(recheck_after(sandbox, RTM_ADD), QUIET);
}

TEST_F(FollowE2e, a_service_whose_dns_was_put_back_gets_the_tunnel_servers_again_and_keeps_its_saved_value) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  sandbox.start();
  bring_up(sandbox, conf_with_endpoint("203.0.113.7:51820", "DNS = 10.8.0.1\n"));
  const std::string saved = read_file(sandbox.host(STATE_FILE));
  // macOS's own daemons put the host's servers back on one service.
  write_file(sandbox.host(dns_store("USB 10/100 LAN")), "192.0.2.53\n");

  const Commands recheck = recheck_after(sandbox, RTM_IFINFO);

  const Commands set_again = {networksetup({"-setdnsservers", "USB 10/100 LAN", "10.8.0.1"})};
  EXPECT_EQ(recheck, QUIET + set_again);
  EXPECT_EQ(read_file(sandbox.host(dns_store("USB 10/100 LAN"))), "10.8.0.1\n");
  EXPECT_EQ(read_file(sandbox.host(STATE_FILE)), saved);
  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(host_dns(sandbox, SERVICES), dns_of(SERVICES));
}

// networksetup that, once, puts a service's own servers back after the
// tunnel's were set on it, as macOS's own daemons may a moment after the
// change that caused a burst of routing messages: by the time anything asks
// for that service's servers again, they are back.
constexpr const char* REVERTS_ONCE = R"sh(
if [ "$1" = -setdnsservers ] && [ "$2" = "$(cat /harness/revert-once 2>/dev/null)" ]; then
  mv /harness/revert-once /harness/revert-armed
elif [ "$1" = -getdnsservers ] && [ "$2" = "$(cat /harness/revert-armed 2>/dev/null)" ]; then
  rm /harness/revert-armed
  printf '192.0.2.53\n' >"/harness/dns/$(printf %s "$2" | tr / _)"; touch /harness/reverted
fi
)sh";

TEST_F(FollowE2e, dns_put_back_after_the_recheck_is_set_again_by_a_second_check_without_another_event) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  sandbox.script("networksetup", std::string(REVERTS_ONCE) + NETWORKSETUP_STORE);
  sandbox.start();
  bring_up(sandbox, conf_with_endpoint("203.0.113.7:51820", "DNS = 10.8.0.1\n"));
  write_file(sandbox.host(dns_store("USB 10/100 LAN")), "192.0.2.53\n");
  write_file(sandbox.host("/harness/revert-once"), "USB 10/100 LAN");

  const Command set_again = networksetup({"-setdnsservers", "USB 10/100 LAN", "10.8.0.1"});
  EXPECT_EQ(recheck_after(sandbox, RTM_IFINFO), QUIET + Commands{set_again});
  const std::string route_events = read_file(sandbox.host("/harness/route-events"));

  // The DNS check comes 2 s after the event, unless the re-check ran past
  // that moment (a loaded machine): it checked the DNS itself then, and the
  // DNS check is dropped, which is no outcome this test is about.
  ASSERT_TRUE(eventually(
      [&] {
        return rounds_finished(sandbox, "DNS check") > 0 || !events_starting(sandbox, "info DNS check: dropped").empty();
      },
      WORK_LIMIT));
  if (rounds_finished(sandbox, "DNS check") == 0) GTEST_SKIP() << "the re-check ran past the DNS check's moment";
  // Queries of the saved services, and a set only where the tunnel's servers were lost.
  EXPECT_EQ(commands_of_round(sandbox, "DNS check", 1), DNS_QUERIES + Commands{set_again});
  EXPECT_EQ(rounds_started(sandbox, "re-check"), 1u);
  EXPECT_TRUE(fs::exists(sandbox.host("/harness/reverted")));
  EXPECT_EQ(read_file(sandbox.host(dns_store("USB 10/100 LAN"))), "10.8.0.1\n");
  EXPECT_EQ(read_file(sandbox.host("/harness/route-events")), route_events) << "no other event";
}

// networksetup whose query of one service's servers fails while
// /harness/query-fails names that service.
constexpr const char* QUERY_FAILS = R"sh(
if [ "$1" = -getdnsservers ] && [ "$2" = "$(cat /harness/query-fails 2>/dev/null)" ]; then
  echo '** Error: The operation could not be completed.'; exit 1
fi
)sh";

TEST_F(FollowE2e, a_new_service_whose_query_failed_is_taken_over_a_few_seconds_later_without_another_event) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  sandbox.script("networksetup", std::string(QUERY_FAILS) + NETWORKSETUP_STORE);
  sandbox.start();
  bring_up(sandbox, conf_with_endpoint("203.0.113.7:51820", "DNS = 10.8.0.1\n"));
  std::vector<Service> services = SERVICES;
  services.push_back({.name = "iPhone USB", .servers = "192.0.2.99\n"});
  set_services(sandbox, services);
  write_file(sandbox.host("/harness/query-fails"), "iPhone USB");

  // The re-check asks the new service twice, and leaves it as it is.
  const Command query = networksetup({"-getdnsservers", "iPhone USB"});
  EXPECT_EQ(recheck_after(sandbox, RTM_IFINFO), (QUIET + Commands{query, query}));
  EXPECT_EQ(read_file(sandbox.host(STATE_FILE)).find("iPhone USB"), std::string::npos);
  EXPECT_EQ(read_file(sandbox.host(dns_store("iPhone USB"))), "192.0.2.99\n");
  const std::string route_events = read_file(sandbox.host("/harness/route-events"));
  fs::remove(sandbox.host("/harness/query-fails"));

  // Once its query answers, the loop takes it over by itself.
  ASSERT_TRUE(eventually([&] { return read_file(sandbox.host(dns_store("iPhone USB"))) == "10.8.0.1\n"; }, WAIT_LIMIT));
  EXPECT_EQ(sandbox.request("ping\n"), OK);
  EXPECT_NE(read_file(sandbox.host(STATE_FILE)).find("iPhone USB\t192.0.2.99"), std::string::npos);
  EXPECT_EQ(read_file(sandbox.host("/harness/route-events")), route_events) << "no other event";
  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(host_dns(sandbox, services), dns_of(services));
}

TEST_F(FollowE2e, a_recheck_that_finds_nothing_changed_runs_no_route_command) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  sandbox.start();
  bring_up(sandbox, conf_with_endpoint("203.0.113.7:51820", "DNS = 10.8.0.1\n"));

  const Commands recheck = recheck_after(sandbox, RTM_IFINFO);

  EXPECT_EQ(recheck, QUIET);
  EXPECT_EQ(read_file(sandbox.host("/harness/endpoint-at-route")), "203.0.113.7\n");
}

TEST_F(FollowE2e, queries_and_failed_lookups_alone_cause_no_recheck) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  sandbox.start();
  const Commands before = bring_up(sandbox, conf_with_endpoint("203.0.113.7:51820"));

  sandbox.route_event("RTM_GET: Report Metrics: len 224, pid: 512, seq 1, errno 0, flags:<UP,GATEWAY,DONE,STATIC>");
  sandbox.route_event("RTM_MISS: Lookup failed on this address: len 92, pid: 0, seq 0, errno 0, flags:<DONE>");
  // An event is re-checked within 2 s; these are not events, so nothing
  // may run within that bound and a margin.
  eventually([&] { return !since(sandbox, before).empty(); }, 4s, 20ms);
  EXPECT_EQ(since(sandbox, before), Commands{});

  // The same monitor still passes real events on.
  EXPECT_EQ(recheck_after(sandbox, RTM_ADD), (Commands{SHOW_ENDPOINTS, GET_DEFAULT, GET_ENDPOINT}));
}

TEST_F(FollowE2e, a_service_added_while_up_gets_the_tunnel_dns_and_is_restored_by_down) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  sandbox.start();
  bring_up(sandbox, conf_with_endpoint("203.0.113.7:51820", "DNS = 10.8.0.1, 10.8.0.9\n"));
  std::vector<Service> services = SERVICES;
  services.push_back({.name = "iPhone USB", .servers = "192.0.2.99\n"});
  set_services(sandbox, services);

  const Commands recheck = recheck_after(sandbox, RTM_IFINFO);

  const Commands new_service = {networksetup({"-getdnsservers", "iPhone USB"}),
                                networksetup({"-setdnsservers", "iPhone USB", "10.8.0.1", "10.8.0.9"})};
  EXPECT_EQ(recheck, QUIET + new_service);
  EXPECT_NE(read_file(sandbox.host(STATE_FILE)).find("iPhone USB\t192.0.2.99"), std::string::npos);
  for (const auto& [service, servers] : host_dns(sandbox, services))
    EXPECT_EQ(servers, "10.8.0.1\n10.8.0.9\n") << service;

  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(host_dns(sandbox, services), dns_of(services));
}

TEST_F(FollowE2e, a_service_added_while_up_gets_the_tunnel_search_domains_too) {
  struct Case {
    std::string dns_line;
    // The listing, the saved services' settings checked, then the new
    // service's queries and changes.
    Commands set_dns;
  };
  const Command SEARCH_OF_WIFI = networksetup({"-getsearchdomains", "Wi-Fi"});
  const Command SEARCH_OF_USB = networksetup({"-getsearchdomains", "USB 10/100 LAN"});
  const Case cases[] = {
      // Each saved service's servers, then its search domains.
      {"DNS = 10.8.0.1, corp.example\n",
       Commands{LIST_SERVICES, networksetup({"-getdnsservers", "Wi-Fi"}), SEARCH_OF_WIFI,
                networksetup({"-getdnsservers", "USB 10/100 LAN"}), SEARCH_OF_USB,
                networksetup({"-getdnsservers", "iPhone USB"}),
                              networksetup({"-getsearchdomains", "iPhone USB"}),
                              networksetup({"-setdnsservers", "iPhone USB", "10.8.0.1"}),
                              networksetup({"-setsearchdomains", "iPhone USB", "corp.example"})}},
      {"DNS = corp.example\n",
       {LIST_SERVICES, SEARCH_OF_WIFI, SEARCH_OF_USB, networksetup({"-getsearchdomains", "iPhone USB"}),
        networksetup({"-setsearchdomains", "iPhone USB", "corp.example"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dns_line);
    Sandbox sandbox;
    prepare_mac(sandbox, MAC);
    sandbox.start();
    bring_up(sandbox, conf_with_endpoint("203.0.113.7:51820", c.dns_line));
    std::vector<Service> services = SERVICES;
    services.push_back({.name = "iPhone USB", .servers = "192.0.2.99\n", .search = "home.arpa\n"});
    set_services(sandbox, services);

    const Commands recheck = recheck_after(sandbox, RTM_IFINFO);

    EXPECT_EQ(recheck, (Commands{SHOW_ENDPOINTS, GET_DEFAULT, GET_ENDPOINT} + c.set_dns));
    EXPECT_NE(read_file(sandbox.host(STATE_FILE))
                  .find("iPhone USB\x1F"
                        "home.arpa"),
              std::string::npos);
    EXPECT_EQ(host_search(sandbox, services)["iPhone USB"], "corp.example\n");

    EXPECT_EQ(sandbox.request("down\n"), OK);
    EXPECT_EQ(host_dns(sandbox, services), dns_of(services));
    EXPECT_EQ(host_search(sandbox, services), search_of(services));
  }
}

TEST_F(FollowE2e, the_monitor_is_started_again_when_it_dies_and_ended_by_down_before_pkill) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  sandbox.start();
  bring_up(sandbox, conf_with_endpoint("203.0.113.7:51820"));
  // The fake turns into its `tail` a moment after the daemon started it.
  std::vector<pid_t> first;
  ASSERT_TRUE(eventually([&] { return (first = running_monitors(sandbox)).size() == 1; }, 10s));

  const auto killed = Clock::now();
  ASSERT_EQ(::kill(first.front(), SIGKILL), 0);
  sandbox.wait_for_monitors(2);
  EXPECT_GE(Clock::now() - killed, 1s) << "the monitor is started again only after a pause";
  // Routing messages may have been missed meanwhile: a re-check follows,
  // the first one, as no routing message came.
  EXPECT_EQ(commands_of_round(sandbox, "re-check", 1), (Commands{SHOW_ENDPOINTS, GET_DEFAULT, GET_ENDPOINT}));
  std::vector<pid_t> second;
  ASSERT_TRUE(eventually([&] { return (second = running_monitors(sandbox)).size() == 1; }, 10s));
  EXPECT_NE(second, first);

  EXPECT_EQ(sandbox.request("down\n"), OK);

  EXPECT_EQ(running_monitors(sandbox), std::vector<pid_t>{});
  EXPECT_EQ(read_file(sandbox.host("/harness/monitor-at-pkill")), "");
  EXPECT_EQ(only(sandbox.commands(), ROUTE_TOOL).back(), route({"-nq", "delete", "-host", "203.0.113.7"}));
  EXPECT_EQ(sandbox.wait_for_monitors(2), 2u);
}

// CPU time (utime + stime, in ticks) and context switches of a process.
std::string activity_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
  std::string switches;
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.find("ctxt_switches") != std::string::npos) switches += " " + line;
  }
  return "cpu " + values.at(11) + "+" + values.at(12) + switches;
}

TEST_F(FollowE2e, idle_with_a_tunnel_up_the_daemon_never_wakes) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  sandbox.start();
  bring_up(sandbox, conf_with_endpoint("203.0.113.7:51820", "DNS = 10.8.0.1\n"));
  EXPECT_EQ(sandbox.request("ping\n"), OK);

  // The reply is out a moment before the daemon is back in its wait, and a
  // loaded machine may leave it unscheduled for a while on the way: take the
  // figures once they have held still for a whole second.
  std::string before = activity_of(sandbox.daemon_pid());
  auto unchanged_since = Clock::now();
  const auto held_still = [&] {
    if (std::string now = activity_of(sandbox.daemon_pid()); now != before) {
      before = std::move(now);
      unchanged_since = Clock::now();
    }
    return Clock::now() - unchanged_since >= 1s;
  };
  eventually(held_still, WAIT_LIMIT, 100ms);
  // Not a speed figure: a daemon blocked without a timeout is not scheduled
  // at all, while any periodic wake-up shows within 10 s.
  eventually([&] { return activity_of(sandbox.daemon_pid()) != before; }, 10s, 100ms);
  EXPECT_EQ(activity_of(sandbox.daemon_pid()), before);
}

// ---- a tunnel that is gone ----

const std::string SAVED_STATE = "utun7\n203.0.113.7\nWi-Fi\tEmpty\nUSB 10/100 LAN\t192.0.2.53 192.0.2.54";
const Commands RESTORE = {PKILL, networksetup({"-setdnsservers", "USB 10/100 LAN", "192.0.2.53", "192.0.2.54"}),
                          networksetup({"-setdnsservers", "Wi-Fi", "Empty"}),
                          route({"-nq", "delete", "-host", "203.0.113.7"})};

// A host as a tunnel left it: the files of STATE_DIR and every service on the tunnel's servers.
void leave_tunnel_behind(Sandbox& sandbox, bool with_name_file) {
  fs::create_directories(sandbox.host(STATE_DIR));
  write_file(sandbox.host(CONF_FILE), "[Interface]\nListenPort = 51820\n[Peer]\nPublicKey = cHVibGlj\n");
  write_file(sandbox.host(STATE_FILE), SAVED_STATE);
  write_file(sandbox.host(FOLLOW_FILE), "192.0.2.1\n10.8.0.1\n");
  if (with_name_file) write_file(sandbox.host(TUN_NAME_FILE), "utun7\n");
  write_file(sandbox.host("/harness/host-routes"), "203.0.113.7\n");
  fs::create_directories(sandbox.host("/harness/route-via"));
  write_file(sandbox.host("/harness/route-via/203.0.113.7"), "192.0.2.1\n");
  for (const Service& service : SERVICES) write_file(sandbox.host(dns_store(service.name)), "10.8.0.1\n");
}

// The restores of "down" follow the saved entries, whose order is free.
Commands sorted_restores(Commands commands) {
  const auto is_restore = [](const Command& c) { return c.program == NETWORKSETUP_TOOL; };
  const auto first = std::find_if(commands.begin(), commands.end(), is_restore);
  const auto last = std::find_if_not(first, commands.end(), is_restore);
  std::sort(first, last, [](const Command& a, const Command& b) { return a.args < b.args; });
  return commands;
}

// The start-up recovery is done: STATE_DIR holds none of the tunnel's files.
bool recovered(const Sandbox& sandbox) {
  for (const std::string& file : {STATE_FILE, CONF_FILE, TUN_NAME_FILE, FOLLOW_FILE}) {
    if (fs::exists(sandbox.host(file))) return false;
  }
  return true;
}

// The commands the daemon ran at start-up as the start-up check, then as the
// re-checks that it left pending, to `rechecks`, then as the recovery when
// there was one: the route monitor, which runs beside them, is left out.
// Nothing else may have run.
Commands startup_rounds(const Sandbox& sandbox, std::size_t rechecks, bool recovery = false) {
  Commands rounds = commands_of_round(sandbox, "start-up check", 1);
  for (std::size_t n = 1; n <= rechecks; ++n) rounds = rounds + commands_of_round(sandbox, "re-check", n);
  if (recovery) rounds = rounds + commands_of_round(sandbox, "recovery", 1);
  Commands others = requested(sandbox);
  std::erase(others, MONITOR);
  EXPECT_EQ(others, rounds) << "a command of no round";
  return rounds;
}

TEST_F(FollowE2e, at_start_a_recorded_tunnel_that_is_gone_is_restored_without_a_request) {
  struct Case {
    const char* name;
    bool name_file;
    bool wg_fails;
    std::string wg_endpoints;
    Commands checks;       // of the start-up check, then of the re-check it leaves pending
    std::size_t rechecks;  // 1: the tunnel is followed until a re-check confirms it gone
    std::string logged;    // why, in the daemon's log
  };
  const Case cases[] = {
      // The second check is a pending moment of the loop, which starts
      // following meanwhile.
      {"wg fails twice", true, true, "", {SHOW_ENDPOINTS, SHOW_ENDPOINTS}, 1, "No such device"},
      {"no interface name", false, false, "", {}, 0, "no tunnel interface recorded"},
      {"another program's interface took the name",
       true,
       false,
       "b3RoZXI=\t198.51.100.9:51820\n",
       {SHOW_ENDPOINTS},
       0,
       "is not ours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    prepare_mac(sandbox, MAC);
    leave_tunnel_behind(sandbox, c.name_file);
    if (c.wg_fails) write_file(sandbox.host("/harness/wg-fails"), "");
    if (!c.wg_endpoints.empty()) write_file(sandbox.host("/harness/wg-endpoints"), c.wg_endpoints);
    sandbox.start();

    ASSERT_TRUE(eventually([&] { return recovered(sandbox); }, WAIT_LIMIT));
    EXPECT_EQ(sandbox.request("ping\n"), OK);

    EXPECT_EQ(sorted_restores(startup_rounds(sandbox, c.rechecks, true)), c.checks + RESTORE);
    EXPECT_EQ(only(requested(sandbox), ROUTE_TOOL).front() == MONITOR, c.rechecks == 1) << "followed meanwhile";
    EXPECT_EQ(host_dns(sandbox, SERVICES), dns_of(SERVICES));
    EXPECT_EQ(sandbox.request("status\n"), DOWN_STATUS);
    const std::string log = sandbox.daemon_stderr();
    EXPECT_NE(log.find("restoring the host"), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

TEST_F(FollowE2e, at_start_the_record_of_an_unfinished_up_is_restored_and_never_followed) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  leave_tunnel_behind(sandbox, true);
  write_file(sandbox.host(STATE_FILE), SAVED_STATE + "\nunfinished");
  sandbox.start();

  // wg answers, but nothing is asked of it: the record alone decides.
  EXPECT_EQ(sorted_restores(commands_of_round(sandbox, "recovery", 1)), RESTORE);
  EXPECT_EQ(sandbox.request("status\n"), DOWN_STATUS);
  EXPECT_EQ(sorted_restores(requested(sandbox)), RESTORE);
  EXPECT_TRUE(recovered(sandbox));
  EXPECT_EQ(host_dns(sandbox, SERVICES), dns_of(SERVICES));
}

TEST_F(FollowE2e, at_start_a_recorded_tunnel_that_answers_is_followed_and_left_as_it_is) {
  struct Case {
    const char* name;
    std::string fails_once;
    Commands checks;
  };
  // The monitor starts beside the first re-check: it is compared apart.
  const Case cases[] = {
      // One re-check at once, for what changed while no daemon ran.
      {"wg answers", "", Commands{SHOW_ENDPOINTS} + QUIET},
      // The second check is a pending moment of the loop; once the tunnel
      // answers, the network is followed.
      {"wg fails once, then answers", "show\n", Commands{SHOW_ENDPOINTS} + QUIET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    prepare_mac(sandbox, MAC);
    leave_tunnel_behind(sandbox, true);
    write_file(sandbox.host("/harness/wg-fails-once"), c.fails_once);
    sandbox.start();

    EXPECT_EQ(sandbox.wait_for_monitors(1), 1u);
    EXPECT_EQ(startup_rounds(sandbox, 1), c.checks);
    const Commands all = requested(sandbox);
    EXPECT_EQ(std::count(all.begin(), all.end(), MONITOR), 1);
    EXPECT_EQ(read_file(sandbox.host(STATE_FILE)), SAVED_STATE);

    const Commands before = sandbox.commands();
    EXPECT_EQ(sandbox.request("down\n"), OK);
    EXPECT_EQ(host_dns(sandbox, SERVICES), dns_of(SERVICES));
    EXPECT_EQ(sorted_restores(since(sandbox, before)), RESTORE);
  }
}

TEST_F(FollowE2e, a_wg_that_does_not_answer_in_time_is_no_proof_that_the_tunnel_is_gone) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  sandbox.start();
  bring_up(sandbox, conf_with_endpoint("203.0.113.7:51820"));
  const std::string state = read_file(sandbox.host(STATE_FILE));
  // A wg that hangs, as under a shortage of processes or a wedged interface.
  sandbox.script("wg", "[ \"$1\" = show ] && exec sleep 60\ntrue\n");

  // Each re-check gives up on wg, and leaves the tunnel as it is.
  for (int event = 1; event <= 2; ++event) EXPECT_EQ(recheck_after(sandbox, RTM_ADD), Commands{SHOW_ENDPOINTS});

  EXPECT_EQ(read_file(sandbox.host(STATE_FILE)), state);
  EXPECT_EQ(running_monitors(sandbox).size(), 1u);
  EXPECT_NE(sandbox.daemon_stderr().find("timed out after 5 s"), std::string::npos) << sandbox.daemon_stderr();
}

TEST_F(FollowE2e, at_start_a_state_dir_that_is_not_roots_is_left_alone) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  leave_tunnel_behind(sandbox, true);
  write_file(sandbox.host("/harness/wg-fails"), "");
  ASSERT_EQ(::chown(sandbox.host(STATE_DIR).c_str(), 501, 20), 0);
  sandbox.start();

  ASSERT_TRUE(
      eventually([&] { return sandbox.daemon_stderr().find("the state directory is not root's alone") != std::string::npos; }, WAIT_LIMIT));
  EXPECT_EQ(sandbox.request("ping\n"), OK);

  EXPECT_EQ(requested(sandbox), Commands{});
  EXPECT_EQ(read_file(sandbox.host(STATE_FILE)), SAVED_STATE);
}

TEST_F(FollowE2e, a_tunnel_that_dies_while_up_is_restored_after_a_second_failed_check) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  sandbox.start();
  bring_up(sandbox, conf_with_endpoint("203.0.113.7:51820", "DNS = 10.8.0.1\n"));
  write_file(sandbox.host("/harness/wg-fails"), "");

  // The first check asks again a moment later; the second restores the host.
  EXPECT_EQ(recheck_after(sandbox, "RTM_DELETE: Delete Route: len 180, pid: 0, seq 0, errno 0, flags:<DONE,STATIC>"),
            Commands{SHOW_ENDPOINTS});
  EXPECT_EQ(commands_of_round(sandbox, "re-check", 2), Commands{SHOW_ENDPOINTS});
  EXPECT_EQ(sorted_restores(commands_of_round(sandbox, "recovery", 1)), bound_route_deletes(FULL_PLAN) + RESTORE);
  EXPECT_EQ(sandbox.request("status\n"), DOWN_STATUS);

  EXPECT_EQ(host_dns(sandbox, SERVICES), dns_of(SERVICES));
  EXPECT_FALSE(fs::exists(sandbox.host(STATE_FILE)));
  EXPECT_EQ(running_monitors(sandbox), std::vector<pid_t>{});
  EXPECT_EQ(read_file(sandbox.host("/harness/monitor-at-pkill")), "");
}

// ---- three peers, each endpoint with its host route ----

// wg lists the three peers starting with another one on each call, as
// wireguard-go does.
constexpr const char* WG_THREE_PEERS = R"sh(
if [ "$1 $3" = "show endpoints" ]; then
  calls=$(( $(cat /harness/wg-calls 2>/dev/null || echo 0) + 1 )); echo "$calls" >/harness/wg-calls
  printf 'cHVibGlj\t203.0.113.7:51820\nb3RoZXI=\t198.51.100.9:51820\ndGhpcmQ=\t[2001:db8::30]:51820\n' |
    awk -v k=$((calls % 3)) '{ line[NR] = $0 } END { for (i = 0; i < NR; i++) print line[(i + k) % NR + 1] }'
fi
true
)sh";

// A host as a three-peer tunnel left it, for a daemon that starts under it:
// every endpoint routed through its family's gateway.
void leave_three_peer_tunnel_behind(Sandbox& sandbox) {
  fs::create_directories(sandbox.host(STATE_DIR));
  write_file(sandbox.host(CONF_FILE), "[Interface]\nListenPort = 51820\n[Peer]\nPublicKey = cHVibGlj\n"
                                      "[Peer]\nPublicKey = b3RoZXI=\n[Peer]\nPublicKey = dGhpcmQ=\n");
  write_file(sandbox.host(STATE_FILE), "utun7\n203.0.113.7\nendpoint 2001:db8::30\nendpoint 198.51.100.9");
  write_file(sandbox.host(FOLLOW_FILE), "192.0.2.1\nroute 203.0.113.7 192.0.2.1\nroute 2001:db8::30 fe80::1%en0\n"
                                        "route 198.51.100.9 192.0.2.1\n");
  write_file(sandbox.host(TUN_NAME_FILE), "utun7\n");
  write_file(sandbox.host("/harness/host-routes"), "203.0.113.7\n2001:db8::30\n198.51.100.9\n");
  // The tunnel's own routes: a host route the system drops is then answered
  // with the one of these that covers it, as macOS answers.
  write_file(sandbox.host("/harness/net-routes"), "0.0.0.0/1 utun7\n128.0.0.0/1 utun7\n::/1 utun7\n8000::/1 utun7\n");
  fs::create_directories(sandbox.host("/harness/route-via"));
  write_file(sandbox.host("/harness/route-via/203.0.113.7"), "192.0.2.1\n");
  write_file(sandbox.host("/harness/route-via/198.51.100.9"), "192.0.2.1\n");
  write_file(sandbox.host("/harness/route-via/2001:db8::30"), "fe80::1%en0\n");
}

TEST_F(FollowE2e, every_endpoints_host_route_is_followed_with_one_look_at_the_table_and_no_command_for_one_as_recorded) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  sandbox.script("wg", WG_THREE_PEERS);
  leave_three_peer_tunnel_behind(sandbox);
  sandbox.start();
  sandbox.wait_for_monitors(1);
  ASSERT_TRUE(wait_for_rounds(sandbox, "re-check", 1));

  const Command get_default6 = route({"-n", "get", "-inet6", "default"});
  const Command get_v6 = route({"-n", "get", "-inet6", "-host", "2001:db8::30"});
  // Nothing changed: one gateway query per family, the table of the family
  // with two endpoints read once, a query for the endpoint alone in its family.
  const Commands quiet = {SHOW_ENDPOINTS, GET_DEFAULT, get_default6, netstat({"-rn", "-f", "inet"}), get_v6};
  EXPECT_EQ(commands_of_round(sandbox, "start-up check", 1), Commands{SHOW_ENDPOINTS})
      << "resumed, whatever peer wg listed first";
  EXPECT_EQ(commands_of_round(sandbox, "re-check", 1), quiet) << "and checked at once";
  EXPECT_EQ(recheck_after(sandbox, RTM_ADD), quiet);

  // The IPv4 uplink moves and the system dropped the IPv6 host route: each
  // IPv4 route moves without a query of its own, the IPv6 one is added again.
  write_file(sandbox.host("/harness/gateway"), "192.0.2.254\n");
  write_file(sandbox.host("/harness/host-routes"), "203.0.113.7\n198.51.100.9\n");
  const Commands moved = {SHOW_ENDPOINTS,
                          GET_DEFAULT,
                          get_default6,
                          get_v6,
                          route({"-nq", "delete", "-host", "203.0.113.7"}),
                          route({"-nq", "add", "-host", "203.0.113.7", "192.0.2.254"}),
                          route({"-nq", "delete", "-inet6", "-host", "2001:db8::30"}),
                          route({"-nq", "add", "-inet6", "-host", "2001:db8::30", "fe80::1%en0"}),
                          route({"-nq", "delete", "-host", "198.51.100.9"}),
                          route({"-nq", "add", "-host", "198.51.100.9", "192.0.2.254"})};
  EXPECT_EQ(recheck_after(sandbox, RTM_IFINFO), moved);
  EXPECT_EQ(read_file(sandbox.host(FOLLOW_FILE)),
            "192.0.2.254\nroute 203.0.113.7 192.0.2.254\nroute 2001:db8::30 fe80::1%en0\n"
            "route 198.51.100.9 192.0.2.254\n");
  EXPECT_EQ(recheck_after(sandbox, RTM_ADD), quiet);

  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), "");
}

// A tunnel of `endpoints` (the first peer's first), each routed through its
// family's gateway, for a daemon that starts under it.
void leave_tunnel_behind(Sandbox& sandbox, const std::vector<std::string>& endpoints) {
  std::string conf = "[Interface]\nListenPort = 51820\n", state = "utun7\n", follow = "192.0.2.1\n", listed, routes;
  fs::create_directories(sandbox.host("/harness/route-via"));
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const std::string& endpoint = endpoints[i];
    const std::string key = "cGVlcg" + std::to_string(100 + i) + "==";
    const std::string gateway = endpoint.find(':') != std::string::npos ? "fe80::1%en0" : "192.0.2.1";
    conf += "[Peer]\nPublicKey = " + key + "\n";
    state += (i == 0 ? "" : "endpoint ") + endpoint + "\n";
    follow += "route " + endpoint + " " + gateway + "\n";
    listed += key + "\t" + (endpoint.find(':') != std::string::npos ? "[" + endpoint + "]" : endpoint) + ":51820\n";
    routes += endpoint + "\n";
    write_file(sandbox.host("/harness/route-via/" + endpoint), gateway + "\n");
  }
  fs::create_directories(sandbox.host(STATE_DIR));
  write_file(sandbox.host(CONF_FILE), conf);
  write_file(sandbox.host(STATE_FILE), state);
  write_file(sandbox.host(FOLLOW_FILE), follow);
  write_file(sandbox.host(TUN_NAME_FILE), "utun7\n");
  write_file(sandbox.host("/harness/wg-endpoints"), listed);
  write_file(sandbox.host("/harness/host-routes"), routes);
  write_file(sandbox.host("/harness/net-routes"), "0.0.0.0/1 utun7\n128.0.0.0/1 utun7\n::/1 utun7\n8000::/1 utun7\n");
}

TEST_F(FollowE2e, many_peers_cost_one_look_at_each_familys_table_and_a_query_only_for_a_route_not_as_recorded) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  const std::vector<std::string> endpoints = {"203.0.113.1", "203.0.113.2",  "2001:db8::1", "203.0.113.3",
                                              "203.0.113.4", "2001:db8::2", "2001:db8::3"};
  leave_tunnel_behind(sandbox, endpoints);
  sandbox.start();
  sandbox.wait_for_monitors(1);
  ASSERT_TRUE(wait_for_rounds(sandbox, "re-check", 1));

  const Command get_default6 = route({"-n", "get", "-inet6", "default"});
  const Commands looks = {SHOW_ENDPOINTS, GET_DEFAULT, get_default6, netstat({"-rn", "-f", "inet"}),
                          netstat({"-rn", "-f", "inet6"})};
  EXPECT_EQ(recheck_after(sandbox, RTM_ADD), looks) << "every route as recorded: no query of its own";

  // One IPv4 host route dropped, one through another gateway, one IPv6 host
  // route dropped: only those are asked for, and each is added again.
  write_file(sandbox.host("/harness/host-routes"), "203.0.113.1\n2001:db8::1\n203.0.113.3\n203.0.113.4\n2001:db8::3\n");
  write_file(sandbox.host("/harness/route-via/203.0.113.3"), "192.0.2.99\n");
  const Commands repaired = looks + Commands{route({"-n", "get", "-host", "203.0.113.2"}),
                                             route({"-n", "get", "-host", "203.0.113.3"}),
                                             route({"-n", "get", "-inet6", "-host", "2001:db8::2"}),
                                             route({"-nq", "delete", "-host", "203.0.113.2"}),
                                             route({"-nq", "add", "-host", "203.0.113.2", "192.0.2.1"}),
                                             route({"-nq", "delete", "-host", "203.0.113.3"}),
                                             route({"-nq", "add", "-host", "203.0.113.3", "192.0.2.1"}),
                                             route({"-nq", "delete", "-inet6", "-host", "2001:db8::2"}),
                                             route({"-nq", "add", "-inet6", "-host", "2001:db8::2", "fe80::1%en0"})};
  EXPECT_EQ(recheck_after(sandbox, RTM_IFINFO), repaired);
  EXPECT_EQ(recheck_after(sandbox, RTM_ADD), looks);

  // A table that could not be read is no answer: each endpoint is asked on its own.
  sandbox.script("netstat", "exit 1\n");
  Commands asked = {SHOW_ENDPOINTS, GET_DEFAULT, get_default6, netstat({"-rn", "-f", "inet"}),
                    netstat({"-rn", "-f", "inet6"})};
  for (const std::string& endpoint : endpoints) {
    asked.push_back(endpoint.find(':') != std::string::npos ? route({"-n", "get", "-inet6", "-host", endpoint})
                                                              : route({"-n", "get", "-host", endpoint}));
  }
  EXPECT_EQ(recheck_after(sandbox, RTM_ADD), asked);
}

// ---- killed at every command, three peers ----
// The daemon killed at each command of a re-check and of a start-up recovery
// of a tunnel with three peers, each with an endpoint host route; launchd
// starts it again, and after "down" (or the recovery alone) the host must be
// exactly as it was.

const std::string THREE_PEERS_UP =
    "up [Interface]\\nPrivateKey = cHJpdmF0ZQ==\\nAddress = 10.8.0.2/32\\nDNS = 10.8.0.1, corp.example\\n"
    "[Peer]\\nPublicKey = cHVibGlj\\nAllowedIPs = 0.0.0.0/0, ::/0\\nEndpoint = 203.0.113.7:51820\\n"
    "[Peer]\\nPublicKey = b3RoZXI=\\nAllowedIPs = 10.9.0.0/24\\nEndpoint = 198.51.100.9:51820\\n"
    "[Peer]\\nPublicKey = dGhpcmQ=\\nAllowedIPs = fd09::/64\\nEndpoint = [2001:db8::30]:51820\n";
const std::string THREE_ENDPOINTS = "203.0.113.7\n198.51.100.9\n2001:db8::30\n";

const std::vector<Service> CRASH_SERVICES = {{.name = "Wi-Fi", .search = "home.arpa\n"},
                                             {.name = "USB 10/100 LAN", .servers = "192.0.2.53\n192.0.2.54\n"}};
// The Mac moves: new gateways of both families, and an adapter with servers of its own.
const std::vector<Service> CRASH_SERVICES_AFTER_MOVE = [] {
  std::vector<Service> services = CRASH_SERVICES;
  services.push_back({.name = "Display Ethernet", .servers = "192.0.2.77\n"});
  return services;
}();

const Mac THREE_PEER_MAC = {.services = CRASH_SERVICES,
                            .scripts = {{"wireguard-go", WIREGUARD_GO_SERVING},
                                        {"pkill", PKILL_SIGNALS},
                                        {"ifconfig", ""},
                                        {"wg", WG_THREE_PEERS}},
                            .files = {{"/harness/gateway", "192.0.2.1\n"}, {"/harness/gateway6", "fe80::1%en0\n"}},
                            .before_each = KILL_POINT};

void three_peers_up_and_following(Sandbox& sandbox) {
  prepare_mac(sandbox, THREE_PEER_MAC);
  sandbox.start();
  ASSERT_EQ(sandbox.request(THREE_PEERS_UP), OK);
  sandbox.wait_for_monitors(1);
  ASSERT_EQ(read_file(sandbox.host("/harness/host-routes")), THREE_ENDPOINTS);
}

void move_to_another_network(Sandbox& sandbox) {
  write_file(sandbox.host("/harness/gateway"), "192.0.2.254\n");
  write_file(sandbox.host("/harness/gateway6"), "fe80::fe%en1\n");
  set_services(sandbox, CRASH_SERVICES_AFTER_MOVE);
}

TEST_F(FollowE2e, three_peers_a_daemon_killed_at_any_command_of_a_recheck_leaves_what_down_restores) {
  int commands = 0;
  {
    Sandbox sandbox(SandboxOptions{.kept_alive = true});
    three_peers_up_and_following(sandbox);
    move_to_another_network(sandbox);
    reset_count(sandbox);
    sandbox.route_event(RTM_ADD);
    // The event's re-check. The DNS check due 2 s after the event runs only
    // when the re-check was over by then (one that checks the DNS itself
    // drops it), so its commands are no kill points of this round.
    commands = kill_points_of_round(sandbox, "re-check", 1);
    // Every endpoint's host route moved to its family's new gateway.
    EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), THREE_ENDPOINTS);
    EXPECT_EQ(read_file(sandbox.host("/harness/route-via/198.51.100.9")), "192.0.2.254\n");
    EXPECT_EQ(read_file(sandbox.host("/harness/route-via/2001:db8::30")), "fe80::fe%en1\n");
    EXPECT_EQ(sandbox.request("down\n"), OK);
    EXPECT_EQ(host_not_restored(sandbox, CRASH_SERVICES_AFTER_MOVE), std::vector<std::string>{});
  }
  // wg, two gateways, three routes moved (delete and add), the listing, the
  // saved services' servers and search domains queried, the new service's
  // queried and set.
  ASSERT_GE(commands, 1 + 2 + 6 + 1 + 2 + 4);
  at_every_kill_point(
      "three-peer re-check", commands,
      [](Sandbox& sandbox, int k) {
        three_peers_up_and_following(sandbox);
        if (::testing::Test::HasFatalFailure()) return;
        move_to_another_network(sandbox);
        arm_kill_at(sandbox, k);
        sandbox.route_event(RTM_ADD);
        ASSERT_TRUE(killed_and_restarted(sandbox));
        EXPECT_EQ(sandbox.request("down\n"), OK);
      },
      CRASH_SERVICES_AFTER_MOVE);
}

TEST_F(FollowE2e, three_peers_a_daemon_killed_at_any_command_of_a_startup_recovery_finishes_it_at_the_next_start) {
  int commands = 0;
  {
    Sandbox sandbox(SandboxOptions{.kept_alive = true});
    three_peers_up_and_following(sandbox);
    reset_count(sandbox);
    tunnel_dies_with_the_daemon(sandbox);
    ASSERT_TRUE(serving_again(sandbox));
    commands = startup_recovery_kill_points(sandbox);
    ASSERT_TRUE(state_file_gone(sandbox));
    EXPECT_EQ(commands_counted(sandbox), commands) << "a command of neither round";
    EXPECT_EQ(host_not_restored(sandbox, CRASH_SERVICES), std::vector<std::string>{});
  }
  ASSERT_EQ(commands, 2 + 4 + 1 + 2 * static_cast<int>(CRASH_SERVICES.size()) + 3)
      << "two checks, four routes of the plan, pkill, two restores per service, three host routes";
  at_every_kill_point(
      "three-peer start-up recovery", commands,
      [](Sandbox& sandbox, int k) {
        three_peers_up_and_following(sandbox);
        if (::testing::Test::HasFatalFailure()) return;
        arm_kill_at(sandbox, k);
        tunnel_dies_with_the_daemon(sandbox);
        ASSERT_TRUE(wait_for_file(sandbox.host("/harness/killer-done")));
        // No request but "ping": the start-up alone puts the host back.
        ASSERT_TRUE(serving_again(sandbox));
        ASSERT_TRUE(state_file_gone(sandbox));
      },
      CRASH_SERVICES);
}

}  // namespace

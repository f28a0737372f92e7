// The daemon killed at every external command of a bring-up, a tear-down, a
// re-check of the network and a recovery at start-up: launchd starts it
// again, and the host must end up exactly as it was before the tunnel. The fakes keep the host's state: each
// network service's DNS servers and search domains, the host routes, and a
// wireguard-go process that lives until something ends it.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kill_points.h"
#include "rounds.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string UP_REQUEST =
    "up [Interface]\\nPrivateKey = cHJpdmF0ZQ==\\nAddress = 10.8.0.2/32, fd00::2/128\\nDNS = 10.8.0.1, corp.example, "
    "10.8.0.9"
    "\\nMTU = 1420\\n[Peer]\\nPublicKey = cHVibGlj\\nAllowedIPs = 0.0.0.0/0, ::/0\\nEndpoint = 203.0.113.7:51820\n";

// A split tunnel whose routes cover its endpoint: besides the DNS of every
// service, that host route is what "down" must take back.
const std::string SPLIT_UP_REQUEST =
    "up [Interface]\\nPrivateKey = cHJpdmF0ZQ==\\nAddress = 10.8.0.2/32, fd00::2/128\\nDNS = 10.20.0.53, corp.example"
    "\\n[Peer]\\nPublicKey = cHVibGlj\\nAllowedIPs = 10.20.0.0/16, fd00:20::/48, 203.0.113.0/24"
    "\\nEndpoint = 203.0.113.7:51820\n";

// Tunnels of one address family that route everything: the routes of the
// other family stay behind the interface when it goes (xnu detaches only the
// families it had an address of), so only "down" takes them away.
const std::string IPV4_ONLY_UP_REQUEST =
    "up [Interface]\\nPrivateKey = cHJpdmF0ZQ==\\nAddress = 10.8.0.2/32\\nDNS = 10.8.0.1, corp.example\\n[Peer]\\nPublicKey = cHVibGlj"
    "\\nAllowedIPs = 0.0.0.0/0\\nEndpoint = 203.0.113.7:51820\n";
const std::string IPV6_ONLY_UP_REQUEST =
    "up [Interface]\\nPrivateKey = cHJpdmF0ZQ==\\nAddress = fd00::2/128\\nDNS = 10.8.0.1, corp.example\\n[Peer]\\nPublicKey = cHVibGlj"
    "\\nAllowedIPs = ::/0\\nEndpoint = 203.0.113.7:51820\n";

// The same tunnel with two more peers, each with an endpoint of its own.
const std::string THREE_PEERS_UP_REQUEST =
    "up [Interface]\\nPrivateKey = cHJpdmF0ZQ==\\nAddress = 10.8.0.2/32\\nDNS = 10.8.0.1, corp.example\\n"
    "[Peer] # the server\\nPublicKey = cHVibGlj\\nAllowedIPs = 0.0.0.0/0\\nEndpoint = 203.0.113.7:51820\\n"
    "[ Peer ]\\nPublicKey = QkJCQg==\\nAllowedIPs = 10.20.0.0/16\\nEndpoint = 198.51.100.3:51820\\n"
    "[Peer]#3\\nPublicKey = Q0NDQw==\\nAllowedIPs = 10.30.0.0/16\\nEndpoint = [2001:db8::9]:51820\n";

// Services with servers and search domains of their own and without, one of
// them disabled.
const std::vector<Service> SERVICES = {
    {.name = "Wi-Fi", .search = "home.arpa\n"},
    {.name = "USB 10/100 LAN", .servers = "192.0.2.53\n192.0.2.54\n"},
    {.name = "Thunderbolt Bridge", .servers = "198.51.100.1\n", .disabled = true, .search = "a.example\nb.example\n"},
    {.name = "iPhone USB"},
};

// wg shows the configuration's peer first: the tunnel is ours. The other
// peers are those of THREE_PEERS_UP_REQUEST.
constexpr const char* WG_SCRIPT = R"sh(
[ "$1" = show ] && printf 'cHVibGlj\t203.0.113.7:51820\nQ0NDQw==\t[2001:db8::9]:51820\nQkJCQg==\t198.51.100.3:51820\n'
true
)sh";

// Every fake counts its start and can kill the daemon (KILL_POINT); wireguard-go
// leaves a process that lives until pkill ends it.
const Mac MAC = {.services = SERVICES,
                 .scripts = {{"wireguard-go", WIREGUARD_GO_SERVING},
                             {"pkill", PKILL_SIGNALS},
                             {"ifconfig", IFCONFIG_ADDRESSES},
                             {"wg", WG_SCRIPT}},
                 .files = {{"/harness/gateway", "192.0.2.1\n"}},
                 .before_each = KILL_POINT};

class CrashE2e : public SandboxTest {
 protected:
  // The commands of a full bring-up, and of the tear-down that follows it.
  // `host_routes`: those the bring-up adds, one per line.
  std::pair<int, int> count_commands(const std::string& up_request = UP_REQUEST,
                                     const std::string& host_routes = "203.0.113.7\n") {
    Sandbox sandbox(SandboxOptions{.kept_alive = true});
    prepare_mac(sandbox, MAC);
    sandbox.start();
    reset_count(sandbox);
    EXPECT_EQ(sandbox.request(up_request), OK);
    EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), host_routes);
    const int up = commands_counted(sandbox);
    // Everything the checks look at has changed: four services' servers and
    // search domains, the host route, the routes bound to the interface, four
    // files, the wireguard-go process.
    EXPECT_EQ(left_of_the_tunnel(sandbox, SERVICES).size(), 2 * SERVICES.size() + 7);
    reset_count(sandbox);
    EXPECT_EQ(sandbox.request("down\n"), OK);
    const int down = commands_counted(sandbox);
    EXPECT_EQ(host_not_restored(sandbox, SERVICES), std::vector<std::string>{});
    return {up, down};
  }
};

template <const std::string& Request>
void up_killed_at(Sandbox& sandbox, int k) {
  prepare_mac(sandbox, MAC);
  sandbox.start();
  ASSERT_TRUE(crash_at(sandbox, k, Request));
  EXPECT_EQ(sandbox.request("down\n"), OK);
}

template <const std::string& Request>
void down_killed_at(Sandbox& sandbox, int k) {
  prepare_mac(sandbox, MAC);
  sandbox.start();
  ASSERT_EQ(sandbox.request(Request), OK);
  ASSERT_TRUE(crash_at(sandbox, k, "down\n"));
  EXPECT_EQ(sandbox.request("down\n"), OK);
}

TEST_F(CrashE2e, a_daemon_killed_at_any_command_of_up_is_undone_by_down_after_restart) {
  const int commands = count_commands().first;
  ASSERT_GE(commands, 28) << "a full bring-up over four services runs at least 28 commands";
  at_every_kill_point("up", commands, up_killed_at<UP_REQUEST>, SERVICES);
}

TEST_F(CrashE2e, a_daemon_killed_at_any_command_of_a_split_up_is_undone_by_down_after_restart) {
  const int commands = count_commands(SPLIT_UP_REQUEST).first;
  ASSERT_GE(commands, 27) << "a split bring-up over four services runs at least 27 commands";
  at_every_kill_point("split up", commands, up_killed_at<SPLIT_UP_REQUEST>, SERVICES);
}

TEST_F(CrashE2e, a_daemon_killed_at_any_command_of_down_is_finished_by_a_second_down) {
  const int commands = count_commands().second;
  ASSERT_EQ(commands, 6 + 2 * static_cast<int>(SERVICES.size()))
      << "four routes of the plan, pkill, two restores per service, the route";
  at_every_kill_point("down", commands, down_killed_at<UP_REQUEST>, SERVICES);
}

TEST_F(CrashE2e, a_daemon_killed_at_any_command_of_a_one_family_up_or_down_leaves_no_route_of_either_family) {
  const auto [v4_up, v4_down] = count_commands(IPV4_ONLY_UP_REQUEST);
  at_every_kill_point("IPv4-only up", v4_up, up_killed_at<IPV4_ONLY_UP_REQUEST>, SERVICES);
  at_every_kill_point("IPv4-only down", v4_down, down_killed_at<IPV4_ONLY_UP_REQUEST>, SERVICES);
  const auto [v6_up, v6_down] = count_commands(IPV6_ONLY_UP_REQUEST);
  at_every_kill_point("IPv6-only up", v6_up, up_killed_at<IPV6_ONLY_UP_REQUEST>, SERVICES);
  at_every_kill_point("IPv6-only down", v6_down, down_killed_at<IPV6_ONLY_UP_REQUEST>, SERVICES);
}

TEST_F(CrashE2e, a_daemon_killed_at_any_command_of_a_three_peer_up_or_down_leaves_no_host_route) {
  const auto [up, down] = count_commands(THREE_PEERS_UP_REQUEST, "203.0.113.7\n198.51.100.3\n2001:db8::9\n");
  ASSERT_EQ(down, 8 + 2 * static_cast<int>(SERVICES.size()))
      << "four routes of the plan, pkill, two restores per service, three host routes";
  at_every_kill_point("three-peer up", up, up_killed_at<THREE_PEERS_UP_REQUEST>, SERVICES);
  at_every_kill_point("three-peer down", down, down_killed_at<THREE_PEERS_UP_REQUEST>, SERVICES);
}

// While the tunnel is up the Mac moves: a new default gateway, and an adapter
// plugged in whose service has servers of its own.
const std::vector<Service> SERVICES_AFTER_MOVE = [] {
  std::vector<Service> services = SERVICES;
  services.push_back({.name = "Display Ethernet", .servers = "192.0.2.77\n"});
  return services;
}();

void move_network(Sandbox& sandbox) {
  write_file(sandbox.host("/harness/gateway"), "192.0.2.254\n");
  set_services(sandbox, SERVICES_AFTER_MOVE);
}

const std::string ROUTE_EVENT = "RTM_ADD: Add Route: len 172, pid: 0, seq 0, errno 0, flags:<UP,GATEWAY,DONE,STATIC>";

// A kept-alive daemon with a tunnel up whose monitor runs.
void up_and_following(Sandbox& sandbox) {
  prepare_mac(sandbox, MAC);
  sandbox.start();
  ASSERT_EQ(sandbox.request(UP_REQUEST), OK);
  sandbox.wait_for_monitors(1);
}

// A tunnel up and followed, the host changed by `change`, then the re-check of
// a routing event killed at its k-th command; "down" must then restore it.
void recheck_killed_at(Sandbox& sandbox, int k, void (*change)(Sandbox&)) {
  up_and_following(sandbox);
  change(sandbox);
  arm_kill_at(sandbox, k);
  sandbox.route_event(ROUTE_EVENT);
  ASSERT_TRUE(killed_and_restarted(sandbox));
  EXPECT_EQ(sandbox.request("down\n"), OK);
}

int count_recheck_commands() {
  Sandbox sandbox(SandboxOptions{.kept_alive = true});
  up_and_following(sandbox);
  move_network(sandbox);
  sandbox.route_event(ROUTE_EVENT);
  // wg, the gateway query, the route moved, the listing, each saved service's
  // servers and search domains queried (they are still the tunnel's), the new
  // service's servers and search domains queried and changed.
  const int commands = kill_points_of_round(sandbox, "re-check", 1);
  EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), "203.0.113.7\n");
  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(host_not_restored(sandbox, SERVICES_AFTER_MOVE), std::vector<std::string>{});
  return commands;
}

TEST_F(CrashE2e, a_daemon_killed_at_any_command_of_a_recheck_leaves_what_down_restores) {
  const int commands = count_recheck_commands();
  ASSERT_EQ(commands, 17) << "wg, gateway, delete, add, listing, four saved services' servers and search domains "
                             "queried, two queries and two changes of the new service";
  at_every_kill_point(
      "re-check", commands, [](Sandbox& sandbox, int k) { recheck_killed_at(sandbox, k, move_network); },
      SERVICES_AFTER_MOVE);
}

// Nothing the daemon is told of changes, but the system dropped the host
// route with its interface and put one service's own servers back.
void drop_route_and_dns(Sandbox& sandbox) {
  write_file(sandbox.host("/harness/host-routes"), "");
  write_file(sandbox.host(dns_store("USB 10/100 LAN")), "192.0.2.53\n");
}

TEST_F(CrashE2e, a_daemon_killed_at_any_command_of_a_repairing_recheck_leaves_what_down_restores) {
  int commands = 0;
  {
    Sandbox sandbox(SandboxOptions{.kept_alive = true});
    up_and_following(sandbox);
    drop_route_and_dns(sandbox);
    sandbox.route_event(ROUTE_EVENT);
    commands = kill_points_of_round(sandbox, "re-check", 1);
    EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), "203.0.113.7\n");
    EXPECT_EQ(read_file(sandbox.host(dns_store("USB 10/100 LAN"))), "10.8.0.1\n10.8.0.9\n");
    EXPECT_EQ(sandbox.request("down\n"), OK);
    EXPECT_EQ(host_not_restored(sandbox, SERVICES), std::vector<std::string>{});
  }
  ASSERT_EQ(commands, 15) << "wg, gateway, endpoint route, delete, add, listing, four services' servers and "
                             "search domains queried, one set again";
  at_every_kill_point("repairing re-check", commands,
                      [](Sandbox& sandbox, int k) { recheck_killed_at(sandbox, k, drop_route_and_dns); }, SERVICES);
}

TEST_F(CrashE2e, a_daemon_killed_at_any_command_of_a_startup_recovery_finishes_it_at_the_next_start) {
  int commands = 0;
  {
    Sandbox sandbox(SandboxOptions{.kept_alive = true});
    up_and_following(sandbox);
    reset_count(sandbox);
    tunnel_dies_with_the_daemon(sandbox);
    ASSERT_TRUE(serving_again(sandbox));
    commands = startup_recovery_kill_points(sandbox);
    ASSERT_TRUE(state_file_gone(sandbox));
    EXPECT_EQ(commands_counted(sandbox), commands) << "a command of neither round";
    EXPECT_EQ(host_not_restored(sandbox, SERVICES), std::vector<std::string>{});
  }
  ASSERT_EQ(commands, 8 + 2 * static_cast<int>(SERVICES.size()))
      << "two checks, four routes of the plan, pkill, two restores per service, the route";
  at_every_kill_point("start-up recovery", commands, [](Sandbox& sandbox, int k) {
    up_and_following(sandbox);
    arm_kill_at(sandbox, k);
    tunnel_dies_with_the_daemon(sandbox);
    ASSERT_TRUE(wait_for_file(sandbox.host("/harness/killer-done")));
    // No request but "ping": the start-up alone puts the host back.
    ASSERT_TRUE(serving_again(sandbox));
    ASSERT_TRUE(state_file_gone(sandbox));
  }, SERVICES);
}

// An IPv4-only tunnel whose wireguard-go died: its interface went first, and
// with it the IPv4 routes, while the IPv6 halves stay behind it. The
// recovery deletes those by destination, route(8) no longer knowing the
// interface.
void ipv4_only_up_and_following(Sandbox& sandbox) {
  prepare_mac(sandbox, MAC);
  sandbox.start();
  ASSERT_EQ(sandbox.request(IPV4_ONLY_UP_REQUEST), OK);
  sandbox.wait_for_monitors(1);
}

void ipv4_only_tunnel_dies(Sandbox& sandbox) {
  ASSERT_EQ(sandbox.run_inside({"/fakes/interface-gone", "utun7"}).status, 0);
  ASSERT_EQ(read_file(sandbox.host("/harness/net-routes")), "::/1 utun7\n8000::/1 utun7\n");
  tunnel_dies_with_the_daemon(sandbox);
}

TEST_F(CrashE2e, a_daemon_killed_at_any_command_of_the_recovery_of_a_dead_ipv4_only_tunnel_deletes_its_ipv6_routes) {
  int commands = 0;
  {
    Sandbox sandbox(SandboxOptions{.kept_alive = true});
    ipv4_only_up_and_following(sandbox);
    reset_count(sandbox);
    ipv4_only_tunnel_dies(sandbox);
    ASSERT_TRUE(serving_again(sandbox));
    ASSERT_TRUE(state_file_gone(sandbox));
    commands = commands_counted(sandbox);
    EXPECT_EQ(host_not_restored(sandbox, SERVICES), std::vector<std::string>{});
  }
  ASSERT_EQ(commands, 9 + 2 * static_cast<int>(SERVICES.size()))
      << "two checks, a route bound to the gone interface, the four by destination, pkill, two restores per "
         "service, the host route";
  at_every_kill_point("IPv4-only recovery", commands, [](Sandbox& sandbox, int k) {
    ipv4_only_up_and_following(sandbox);
    arm_kill_at(sandbox, k);
    ipv4_only_tunnel_dies(sandbox);
    ASSERT_TRUE(wait_for_file(sandbox.host("/harness/killer-done")));
    ASSERT_TRUE(serving_again(sandbox));
    ASSERT_TRUE(state_file_gone(sandbox));
  }, SERVICES);
}

}  // namespace

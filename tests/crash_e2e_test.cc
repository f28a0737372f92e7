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

#include "host.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::vector<std::string> STATE_FILES = {CONF_FILE, STATE_FILE, TUN_NAME_FILE};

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

// Services with servers and search domains of their own and without, one of
// them disabled.
const std::vector<Service> SERVICES = {
    {.name = "Wi-Fi", .search = "home.arpa\n"},
    {.name = "USB 10/100 LAN", .servers = "192.0.2.53\n192.0.2.54\n"},
    {.name = "Thunderbolt Bridge", .servers = "198.51.100.1\n", .disabled = true, .search = "a.example\nb.example\n"},
    {.name = "iPhone USB"},
};

// Sourced first by every fake: counts the external commands and, at the one
// named in /harness/kill-at, kills the daemon that started it. The command
// itself then runs to its end, as a real tool outlives its parent (writes to
// the dead daemon's pipes fail instead of ending it); the test waits for
// /harness/killer-done before it goes on.
constexpr const char* KILL_POINT = R"sh(
n=$(( $(cat /harness/count 2>/dev/null || echo 0) + 1 )); echo "$n" >/harness/count
if [ "$n" = "$(cat /harness/kill-at 2>/dev/null)" ]; then
  rm /harness/kill-at; trap '' PIPE; trap 'touch /harness/killer-done' EXIT; kill -KILL "$PPID"
fi
)sh";

// The same tunnel with two more peers, each with an endpoint of its own.
const std::string THREE_PEERS_UP_REQUEST =
    "up [Interface]\\nPrivateKey = cHJpdmF0ZQ==\\nAddress = 10.8.0.2/32\\nDNS = 10.8.0.1, corp.example\\n"
    "[Peer] # the server\\nPublicKey = cHVibGlj\\nAllowedIPs = 0.0.0.0/0\\nEndpoint = 203.0.113.7:51820\\n"
    "[ Peer ]\\nPublicKey = QkJCQg==\\nAllowedIPs = 10.20.0.0/16\\nEndpoint = 198.51.100.3:51820\\n"
    "[Peer]#3\\nPublicKey = Q0NDQw==\\nAllowedIPs = 10.30.0.0/16\\nEndpoint = [2001:db8::9]:51820\n";

// wg shows the configuration's peer first: the tunnel is ours. The other
// peers are those of THREE_PEERS_UP_REQUEST.
constexpr const char* WG_SCRIPT = R"sh(
[ "$1" = show ] && printf 'cHVibGlj\t203.0.113.7:51820\nQ0NDQw==\t[2001:db8::9]:51820\nQkJCQg==\t198.51.100.3:51820\n'
true
)sh";

void prepare_host(Sandbox& sandbox) {
  sandbox.install_fake(HOMEBREW_BIN, "wireguard-go");
  sandbox.install_fake(HOMEBREW_BIN, "wg");
  const std::map<std::string, std::string> bodies = {{"networksetup", NETWORKSETUP_STORE},
                                                     {"route", ROUTE_TABLE},
                                                     {"wireguard-go", WIREGUARD_GO_SERVING},
                                                     {"pkill", PKILL_SIGNALS},
                                                     {"ifconfig", ""},
                                                     {"wg", WG_SCRIPT}};
  for (const auto& [tool, body] : bodies) sandbox.script(tool, std::string(KILL_POINT) + body);
  write_file(sandbox.host("/harness/gateway"), "192.0.2.1\n");
  set_services(sandbox, SERVICES);
}

int commands_counted(const Sandbox& sandbox) {
  const std::string count = read_file(sandbox.host("/harness/count"));
  return count.empty() ? 0 : std::stoi(count);
}

void reset_count(Sandbox& sandbox) { write_file(sandbox.host("/harness/count"), "0\n"); }

// What must hold after the restarted daemon's "down"; empty when it all does.
std::vector<std::string> host_not_restored(const Sandbox& sandbox, const std::vector<Service>& services = SERVICES) {
  std::vector<std::string> wrong;
  for (const Service& service : services) {
    const std::string now = read_file(sandbox.host(dns_store(service.name)));
    if (now != service.servers) wrong.push_back("DNS of " + service.name + " is \"" + now + "\"");
  }
  for (const auto& [service, search] : host_search(sandbox, services)) {
    if (search != search_of(services).at(service)) {
      wrong.push_back("search domains of " + service + " are \"" + search + "\"");
    }
  }
  const std::string routes = read_file(sandbox.host("/harness/host-routes"));
  if (!routes.empty()) wrong.push_back("host routes left: " + routes);
  for (const std::string& file : STATE_FILES) {
    if (fs::exists(sandbox.host(file))) wrong.push_back(file + " left");
  }
  // pkill only signals; give the process a moment to end.
  if (!eventually([&] { return processes_running(sandbox, "wireguard-go") == 0; }, 10s, 10ms)) {
    wrong.push_back("a wireguard-go process remains");
  }
  return wrong;
}

bool wait_for_file(const fs::path& path) {
  return eventually([&] { return fs::exists(path); }, WAIT_LIMIT);
}

// Arms the kill at the k-th command from now, sends `request`, and brings the
// daemon back the way launchd would.
::testing::AssertionResult crash_at(Sandbox& sandbox, int k, std::string_view request) {
  reset_count(sandbox);
  write_file(sandbox.host("/harness/kill-at"), std::to_string(k) + "\n");
  const std::string reply = sandbox.request(request);
  if (!reply.empty()) return ::testing::AssertionFailure() << "the daemon answered although killed: " << reply;
  if (!wait_for_file(sandbox.host("/harness/killer-done"))) {
    return ::testing::AssertionFailure() << "the command that killed the daemon did not end; "
                                         << commands_counted(sandbox) << " commands ran";
  }
  sandbox.wait_restarted();
  return ::testing::AssertionSuccess();
}

// Kills the daemon at each of the `commands` kill points in turn: `crash`
// makes the kept-alive daemon of a fresh sandbox die at the k-th command and
// lets it finish what it must; then the host must be as before the tunnel,
// with `services` as they were.
template <class Crash>
void at_every_kill_point(const char* what, int commands, Crash crash, const std::vector<Service>& services = SERVICES) {
  int restored = 0;
  for (int k = 1; k <= commands; ++k) {
    SCOPED_TRACE("killed at command " + std::to_string(k) + " of " + std::to_string(commands));
    Sandbox sandbox(SandboxOptions{.kept_alive = true});
    crash(sandbox, k);
    if (::testing::Test::HasFatalFailure()) return;
    const std::vector<std::string> wrong = host_not_restored(sandbox, services);
    EXPECT_EQ(wrong, std::vector<std::string>{});
    restored += wrong.empty();
  }
  std::printf("%s: %d kill points tried, %d restored everything\n", what, commands, restored);
}

class CrashE2e : public SandboxTest {
 protected:
  // The commands of a full bring-up, and of the tear-down that follows it.
  // `host_routes`: those the bring-up adds, one per line.
  std::pair<int, int> count_commands(const std::string& up_request = UP_REQUEST,
                                     const std::string& host_routes = "203.0.113.7\n") {
    Sandbox sandbox(SandboxOptions{.kept_alive = true});
    prepare_host(sandbox);
    sandbox.start();
    reset_count(sandbox);
    EXPECT_EQ(sandbox.request(up_request), OK);
    EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), host_routes);
    const int up = commands_counted(sandbox);
    // Everything the checks look at has changed: four services' servers and
    // search domains, the host route, three files, the wireguard-go process.
    EXPECT_EQ(host_not_restored(sandbox).size(), 2 * SERVICES.size() + 5);
    reset_count(sandbox);
    EXPECT_EQ(sandbox.request("down\n"), OK);
    const int down = commands_counted(sandbox);
    EXPECT_EQ(host_not_restored(sandbox), std::vector<std::string>{});
    return {up, down};
  }
};

template <const std::string& Request>
void up_killed_at(Sandbox& sandbox, int k) {
  prepare_host(sandbox);
  sandbox.start();
  ASSERT_TRUE(crash_at(sandbox, k, Request));
  EXPECT_EQ(sandbox.request("down\n"), OK);
}

template <const std::string& Request>
void down_killed_at(Sandbox& sandbox, int k) {
  prepare_host(sandbox);
  sandbox.start();
  ASSERT_EQ(sandbox.request(Request), OK);
  ASSERT_TRUE(crash_at(sandbox, k, "down\n"));
  EXPECT_EQ(sandbox.request("down\n"), OK);
}

TEST_F(CrashE2e, a_daemon_killed_at_any_command_of_up_is_undone_by_down_after_restart) {
  const int commands = count_commands().first;
  ASSERT_GE(commands, 28) << "a full bring-up over four services runs at least 28 commands";
  at_every_kill_point("up", commands, up_killed_at<UP_REQUEST>);
}

TEST_F(CrashE2e, a_daemon_killed_at_any_command_of_a_split_up_is_undone_by_down_after_restart) {
  const int commands = count_commands(SPLIT_UP_REQUEST).first;
  ASSERT_GE(commands, 27) << "a split bring-up over four services runs at least 27 commands";
  at_every_kill_point("split up", commands, [](Sandbox& sandbox, int k) {
    prepare_host(sandbox);
    sandbox.start();
    ASSERT_TRUE(crash_at(sandbox, k, SPLIT_UP_REQUEST));
    EXPECT_EQ(sandbox.request("down\n"), OK);
  });
}

TEST_F(CrashE2e, a_daemon_killed_at_any_command_of_down_is_finished_by_a_second_down) {
  const int commands = count_commands().second;
  ASSERT_EQ(commands, 2 + 2 * static_cast<int>(SERVICES.size())) << "pkill, two restores per service, the route";
  at_every_kill_point("down", commands, down_killed_at<UP_REQUEST>);
}

TEST_F(CrashE2e, a_daemon_killed_at_any_command_of_a_three_peer_up_or_down_leaves_no_host_route) {
  const auto [up, down] = count_commands(THREE_PEERS_UP_REQUEST, "203.0.113.7\n198.51.100.3\n2001:db8::9\n");
  ASSERT_EQ(down, 4 + 2 * static_cast<int>(SERVICES.size())) << "pkill, two restores per service, three routes";
  at_every_kill_point("three-peer up", up, up_killed_at<THREE_PEERS_UP_REQUEST>);
  at_every_kill_point("three-peer down", down, down_killed_at<THREE_PEERS_UP_REQUEST>);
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
  prepare_host(sandbox);
  sandbox.start();
  ASSERT_EQ(sandbox.request(UP_REQUEST), OK);
  sandbox.wait_for_monitors(1);
}

// A tunnel up and followed, the host changed by `change`, then the re-check of
// a routing event killed at its k-th command; "down" must then restore it.
void recheck_killed_at(Sandbox& sandbox, int k, void (*change)(Sandbox&)) {
  up_and_following(sandbox);
  change(sandbox);
  reset_count(sandbox);
  write_file(sandbox.host("/harness/kill-at"), std::to_string(k) + "\n");

  sandbox.route_event(ROUTE_EVENT);
  ASSERT_TRUE(wait_for_file(sandbox.host("/harness/killer-done")));
  sandbox.wait_restarted();
  EXPECT_EQ(sandbox.request("down\n"), OK);
}

// Asks until a daemon answers "ping"; a daemon that is restarting, or busy
// with its start-up, makes the client wait or fail for a while.
::testing::AssertionResult serving_again(Sandbox& sandbox) {
  const auto answers = [&] {
    try {
      return sandbox.request("ping\n") == OK;
    } catch (const std::runtime_error&) {
      return false;  // No socket to connect to yet: the keeper has not started the next daemon.
    }
  };
  if (!eventually(answers, 30s, 10ms)) return ::testing::AssertionFailure() << "no daemon answered within 30 s";
  sandbox.wait_restarted();
  return ::testing::AssertionSuccess();
}

int count_recheck_commands() {
  Sandbox sandbox(SandboxOptions{.kept_alive = true});
  up_and_following(sandbox);
  move_network(sandbox);
  reset_count(sandbox);
  sandbox.route_event(ROUTE_EVENT);
  // wg, the gateway query, the route moved, the listing, each saved service's
  // servers and search domains queried (they are still the tunnel's), the new
  // service's servers and search domains queried and changed.
  eventually([&] { return commands_counted(sandbox) >= 17; }, WAIT_LIMIT);
  EXPECT_EQ(sandbox.request("ping\n"), OK);
  const int commands = commands_counted(sandbox);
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
    reset_count(sandbox);
    sandbox.route_event(ROUTE_EVENT);
    eventually([&] { return commands_counted(sandbox) >= 15; }, WAIT_LIMIT);
    EXPECT_EQ(sandbox.request("ping\n"), OK);
    commands = commands_counted(sandbox);
    EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), "203.0.113.7\n");
    EXPECT_EQ(read_file(sandbox.host(dns_store("USB 10/100 LAN"))), "10.8.0.1\n10.8.0.9\n");
    EXPECT_EQ(sandbox.request("down\n"), OK);
    EXPECT_EQ(host_not_restored(sandbox), std::vector<std::string>{});
  }
  ASSERT_EQ(commands, 15) << "wg, gateway, endpoint route, delete, add, listing, four services' servers and "
                             "search domains queried, one set again";
  at_every_kill_point("repairing re-check", commands,
                      [](Sandbox& sandbox, int k) { recheck_killed_at(sandbox, k, drop_route_and_dns); });
}

// The second check of a tunnel that does not answer comes a second after
// the first, while the daemon already serves: wait for the recovery to end.
bool recovered(const Sandbox& sandbox) {
  return eventually([&] { return !fs::exists(sandbox.host(STATE_FILE)); }, WAIT_LIMIT);
}

// The tunnel died with the daemon (wg no longer knows the interface); the
// keeper starts the daemon again, which finds it gone.
void tunnel_dies_with_the_daemon(Sandbox& sandbox) {
  sandbox.script("wg", std::string(KILL_POINT) + "echo 'Unable to access interface: No such device' >&2; exit 1");
  sandbox.kill_daemon(SIGKILL);
}

TEST_F(CrashE2e, a_daemon_killed_at_any_command_of_a_startup_recovery_finishes_it_at_the_next_start) {
  int commands = 0;
  {
    Sandbox sandbox(SandboxOptions{.kept_alive = true});
    up_and_following(sandbox);
    reset_count(sandbox);
    tunnel_dies_with_the_daemon(sandbox);
    ASSERT_TRUE(serving_again(sandbox));
    ASSERT_TRUE(recovered(sandbox));
    commands = commands_counted(sandbox);
    EXPECT_EQ(host_not_restored(sandbox), std::vector<std::string>{});
  }
  ASSERT_EQ(commands, 4 + 2 * static_cast<int>(SERVICES.size()))
      << "two checks, pkill, two restores per service, the route";
  at_every_kill_point("start-up recovery", commands, [](Sandbox& sandbox, int k) {
    up_and_following(sandbox);
    reset_count(sandbox);
    write_file(sandbox.host("/harness/kill-at"), std::to_string(k) + "\n");

    tunnel_dies_with_the_daemon(sandbox);
    ASSERT_TRUE(wait_for_file(sandbox.host("/harness/killer-done")));
    // No request but "ping": the start-up alone puts the host back.
    ASSERT_TRUE(serving_again(sandbox));
    ASSERT_TRUE(recovered(sandbox));
  });
}

}  // namespace

// The daemon killed at every external command of a bring-up, a tear-down, a
// re-check of the network and a recovery at start-up: launchd starts it
// again, and the host must end up exactly as it was before the tunnel. The fakes keep the host's state: each
// network service's DNS servers, the host routes, and a wireguard-go process
// that lives until something ends it.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"

namespace {

using harness::Clock;
using harness::Sandbox;
using harness::SandboxOptions;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string OK = "{\"ok\":true}\n";
const std::string STATE_DIR = "/Library/Application Support/ZeltoVPN";
const std::vector<std::string> STATE_FILES = {STATE_DIR + "/zelto.conf", STATE_DIR + "/state.json",
                                              STATE_DIR + "/utun.name"};

const std::string UP_REQUEST =
    "up [Interface]\\nPrivateKey = cHJpdmF0ZQ==\\nAddress = 10.8.0.2/32, fd00::2/128\\nDNS = 10.8.0.1, 10.8.0.9"
    "\\nMTU = 1420\\n[Peer]\\nPublicKey = cHVibGlj\\nAllowedIPs = 0.0.0.0/0, ::/0\\nEndpoint = 203.0.113.7:51820\n";

struct Service {
  std::string listed;   // its line in the listing ("*" for a disabled one)
  std::string name;
  std::string servers;  // one per line; empty for servers from DHCP
};

// Services with servers of their own and without, one of them disabled.
const std::vector<Service> SERVICES = {
    {"Wi-Fi", "Wi-Fi", ""},
    {"USB 10/100 LAN", "USB 10/100 LAN", "192.0.2.53\n192.0.2.54\n"},
    {"*Thunderbolt Bridge", "Thunderbolt Bridge", "198.51.100.1\n"},
    {"iPhone USB", "iPhone USB", ""},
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

// networksetup over /harness/dns/<service> ("/" as "_"), listing /harness/services.
constexpr const char* NETWORKSETUP = R"sh(
store() { printf '/harness/dns/%s' "$(printf %s "$1" | tr / _)"; }
unknown() { echo "$1 is not a recognized network service."; echo '** Error: The parameters were not valid.'; exit 4; }
case $1 in
  -listallnetworkservices)
    echo 'An asterisk (*) denotes that a network service is disabled.'; cat /harness/services ;;
  -getdnsservers)
    file=$(store "$2"); [ -f "$file" ] || unknown "$2"
    if [ -s "$file" ]; then cat "$file"; else echo "There aren't any DNS Servers set on $2."; fi ;;
  -setdnsservers)
    service=$2; file=$(store "$2"); shift 2; [ -f "$file" ] || unknown "$service"
    if [ "$*" = Empty ]; then : >"$file"; else printf '%s\n' "$@" >"$file"; fi ;;
  *) exit 64 ;;
esac
)sh";

// route with a table of host routes in /harness/host-routes; the IPv4
// default gateway is the one in /harness/gateway.
constexpr const char* ROUTE = R"sh(
case "$1 $2" in
  "-n get")
    if [ "$3" = -inet6 ]; then gateway='fe80::1%en0'; else gateway=$(cat /harness/gateway); fi
    printf '   route to: default\ndestination: default\n       mask: default\n    gateway: %s\n' "$gateway" ;;
  "-nq add")
    [ "$3" = -host ] && echo "$4" >>/harness/host-routes ;;
  "-nq delete")
    host=$4; [ "$3" = -inet6 ] && host=$5
    if grep -qxF -- "$host" /harness/host-routes 2>/dev/null; then
      grep -vxF -- "$host" /harness/host-routes >/harness/host-routes.new; mv /harness/host-routes.new /harness/host-routes
    else
      echo "delete host $host: not in table"; echo 'route: writing to routing socket: not in table' >&2
    fi ;;
esac
)sh";

// wireguard-go leaves a process serving the interface, as the real one does.
constexpr const char* WIREGUARD_GO = R"sh(
printf 'utun7\n' >"$WG_TUN_NAME_FILE"
sh -c 'while :; do sleep 1; done' wireguard-go-utun7 </dev/null >/dev/null 2>&1 &
)sh";

// pkill -f: SIGTERM to every process of the sandbox whose command line holds the pattern.
constexpr const char* PKILL = R"sh(
found=1
for dir in /proc/[0-9]*; do
  pid=${dir#/proc/}; [ "$pid" = $$ ] && continue
  case "$(tr '\0' ' ' <"$dir/cmdline" 2>/dev/null)" in *"$2"*) kill -TERM "$pid" 2>/dev/null && found=0 ;; esac
done
exit $found
)sh";

std::string dns_store(const std::string& service) {
  std::string name = service;
  for (char& c : name) c = c == '/' ? '_' : c;
  return "/harness/dns/" + name;
}

void set_services(Sandbox& sandbox, const std::vector<Service>& services) {
  fs::create_directories(sandbox.host("/harness/dns"));
  std::string listing;
  for (const Service& service : services) {
    listing += service.listed + "\n";
    if (!fs::exists(sandbox.host(dns_store(service.name)))) {
      harness::write_file(sandbox.host(dns_store(service.name)), service.servers);
    }
  }
  harness::write_file(sandbox.host("/harness/services"), listing);
}

void prepare_host(Sandbox& sandbox) {
  sandbox.install_fake("/opt/homebrew/bin", "wireguard-go");
  sandbox.install_fake("/opt/homebrew/bin", "wg");
  const std::map<std::string, std::string> bodies = {
      {"networksetup", NETWORKSETUP}, {"route", ROUTE}, {"wireguard-go", WIREGUARD_GO},
      {"pkill", PKILL},               {"ifconfig", ""}, {"wg", ""}};
  for (const auto& [tool, body] : bodies) sandbox.script(tool, std::string(KILL_POINT) + body);
  harness::write_file(sandbox.host("/harness/gateway"), "192.0.2.1\n");
  set_services(sandbox, SERVICES);
}

int commands_counted(const Sandbox& sandbox) {
  const std::string count = harness::read_file(sandbox.host("/harness/count"));
  return count.empty() ? 0 : std::stoi(count);
}

void reset_count(Sandbox& sandbox) { harness::write_file(sandbox.host("/harness/count"), "0\n"); }

// Processes of the sandbox whose command line holds "wireguard-go".
int wireguard_go_processes(const Sandbox& sandbox) {
  const auto ns_of = [](const fs::path& proc) {
    std::error_code ec;
    return fs::read_symlink(proc / "ns/pid", ec).string();
  };
  const std::string sandbox_ns = ns_of("/proc/" + std::to_string(sandbox.daemon_pid()));
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos || ns_of(entry.path()) != sandbox_ns) continue;
    std::string cmdline = harness::read_file(entry.path() / "cmdline");
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    if (cmdline.find("wireguard-go") != std::string::npos) ++count;
  }
  return count;
}

// What must hold after the restarted daemon's "down"; empty when it all does.
std::vector<std::string> host_not_restored(const Sandbox& sandbox, const std::vector<Service>& services = SERVICES) {
  std::vector<std::string> wrong;
  for (const Service& service : services) {
    const std::string now = harness::read_file(sandbox.host(dns_store(service.name)));
    if (now != service.servers) wrong.push_back("DNS of " + service.name + " is \"" + now + "\"");
  }
  const std::string routes = harness::read_file(sandbox.host("/harness/host-routes"));
  if (!routes.empty()) wrong.push_back("host routes left: " + routes);
  for (const std::string& file : STATE_FILES) {
    if (fs::exists(sandbox.host(file))) wrong.push_back(file + " left");
  }
  // pkill only signals; give the process a moment to end.
  const auto deadline = Clock::now() + 3s;
  while (wireguard_go_processes(sandbox) > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (wireguard_go_processes(sandbox) > 0) wrong.push_back("a wireguard-go process remains");
  return wrong;
}

bool wait_for_file(const fs::path& path) {
  const auto deadline = Clock::now() + 10s;
  while (!fs::exists(path)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Arms the kill at the k-th command from now, sends `request`, and brings the
// daemon back the way launchd would.
::testing::AssertionResult crash_at(Sandbox& sandbox, int k, std::string_view request) {
  reset_count(sandbox);
  harness::write_file(sandbox.host("/harness/kill-at"), std::to_string(k) + "\n");
  const std::string reply = sandbox.request(request);
  if (!reply.empty()) return ::testing::AssertionFailure() << "the daemon answered although killed: " << reply;
  if (!wait_for_file(sandbox.host("/harness/killer-done"))) {
    return ::testing::AssertionFailure() << "the command that killed the daemon did not end; "
                                         << commands_counted(sandbox) << " commands ran";
  }
  sandbox.wait_restarted();
  return ::testing::AssertionSuccess();
}

class CrashE2e : public harness::SandboxTest {
 protected:
  // The commands of a full bring-up, and of the tear-down that follows it.
  std::pair<int, int> count_commands() {
    Sandbox sandbox(SandboxOptions{.kept_alive = true});
    prepare_host(sandbox);
    sandbox.start();
    reset_count(sandbox);
    EXPECT_EQ(sandbox.request(UP_REQUEST), OK);
    const int up = commands_counted(sandbox);
    // Everything the checks look at has changed: four services, the host
    // route, three files, the wireguard-go process.
    EXPECT_EQ(host_not_restored(sandbox).size(), SERVICES.size() + 5);
    reset_count(sandbox);
    EXPECT_EQ(sandbox.request("down\n"), OK);
    const int down = commands_counted(sandbox);
    EXPECT_EQ(host_not_restored(sandbox), std::vector<std::string>{});
    return {up, down};
  }
};

TEST_F(CrashE2e, a_daemon_killed_at_any_command_of_up_is_undone_by_down_after_restart) {
  const int commands = count_commands().first;
  ASSERT_GE(commands, 20) << "a full bring-up over four services runs at least 20 commands";
  int restored = 0;
  for (int k = 1; k <= commands; ++k) {
    SCOPED_TRACE("killed at command " + std::to_string(k) + " of " + std::to_string(commands));
    Sandbox sandbox(SandboxOptions{.kept_alive = true});
    prepare_host(sandbox);
    sandbox.start();
    ASSERT_TRUE(crash_at(sandbox, k, UP_REQUEST));
    EXPECT_EQ(sandbox.request("down\n"), OK);
    const std::vector<std::string> wrong = host_not_restored(sandbox);
    EXPECT_EQ(wrong, std::vector<std::string>{});
    restored += wrong.empty();
  }
  std::printf("up: %d kill points tried, %d restored everything\n", commands, restored);
}

TEST_F(CrashE2e, a_daemon_killed_at_any_command_of_down_is_finished_by_a_second_down) {
  const int commands = count_commands().second;
  ASSERT_EQ(commands, 2 + static_cast<int>(SERVICES.size())) << "pkill, one restore per service, the route";
  int restored = 0;
  for (int k = 1; k <= commands; ++k) {
    SCOPED_TRACE("killed at command " + std::to_string(k) + " of " + std::to_string(commands));
    Sandbox sandbox(SandboxOptions{.kept_alive = true});
    prepare_host(sandbox);
    sandbox.start();
    ASSERT_EQ(sandbox.request(UP_REQUEST), OK);
    ASSERT_TRUE(crash_at(sandbox, k, "down\n"));
    EXPECT_EQ(sandbox.request("down\n"), OK);
    const std::vector<std::string> wrong = host_not_restored(sandbox);
    EXPECT_EQ(wrong, std::vector<std::string>{});
    restored += wrong.empty();
  }
  std::printf("down: %d kill points tried, %d restored everything\n", commands, restored);
}

}  // namespace

namespace {

// While the tunnel is up the Mac moves: a new default gateway, and an adapter
// plugged in whose service has servers of its own.
const std::vector<Service> SERVICES_AFTER_MOVE = [] {
  std::vector<Service> services = SERVICES;
  services.push_back({"Display Ethernet", "Display Ethernet", "192.0.2.77\n"});
  return services;
}();

void move_network(Sandbox& sandbox) {
  harness::write_file(sandbox.host("/harness/gateway"), "192.0.2.254\n");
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

// Asks until a daemon answers "ping"; a daemon that is restarting, or busy
// with its start-up, makes the client wait or fail for a while.
::testing::AssertionResult serving_again(Sandbox& sandbox) {
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    try {
      if (sandbox.request("ping\n") == OK) {
        sandbox.wait_restarted();
        return ::testing::AssertionSuccess();
      }
    } catch (const std::runtime_error&) {
      // No socket to connect to yet: the keeper has not started the next daemon.
    }
    std::this_thread::sleep_for(10ms);
  }
  return ::testing::AssertionFailure() << "no daemon answered within 30 s";
}

int count_recheck_commands() {
  Sandbox sandbox(SandboxOptions{.kept_alive = true});
  up_and_following(sandbox);
  move_network(sandbox);
  reset_count(sandbox);
  sandbox.route_event(ROUTE_EVENT);
  // wg, the gateway query, the route moved, the listing, the new service queried and changed.
  const auto deadline = Clock::now() + 10s;
  while (commands_counted(sandbox) < 7 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sandbox.request("ping\n"), OK);
  const int commands = commands_counted(sandbox);
  EXPECT_EQ(harness::read_file(sandbox.host("/harness/host-routes")), "203.0.113.7\n");
  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(host_not_restored(sandbox, SERVICES_AFTER_MOVE), std::vector<std::string>{});
  return commands;
}

TEST_F(CrashE2e, a_daemon_killed_at_any_command_of_a_recheck_leaves_what_down_restores) {
  const int commands = count_recheck_commands();
  ASSERT_EQ(commands, 7) << "wg, gateway, delete, add, listing, query and change of the new service";
  int restored = 0;
  for (int k = 1; k <= commands; ++k) {
    SCOPED_TRACE("killed at command " + std::to_string(k) + " of " + std::to_string(commands));
    Sandbox sandbox(SandboxOptions{.kept_alive = true});
    up_and_following(sandbox);
    move_network(sandbox);
    reset_count(sandbox);
    harness::write_file(sandbox.host("/harness/kill-at"), std::to_string(k) + "\n");

    sandbox.route_event(ROUTE_EVENT);
    ASSERT_TRUE(wait_for_file(sandbox.host("/harness/killer-done")));
    sandbox.wait_restarted();
    EXPECT_EQ(sandbox.request("down\n"), OK);

    const std::vector<std::string> wrong = host_not_restored(sandbox, SERVICES_AFTER_MOVE);
    EXPECT_EQ(wrong, std::vector<std::string>{});
    restored += wrong.empty();
  }
  std::printf("re-check: %d kill points tried, %d restored everything\n", commands, restored);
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
    commands = commands_counted(sandbox);
    EXPECT_EQ(host_not_restored(sandbox), std::vector<std::string>{});
  }
  ASSERT_EQ(commands, 4 + static_cast<int>(SERVICES.size()))
      << "two checks, pkill, one restore per service, the route";
  int restored = 0;
  for (int k = 1; k <= commands; ++k) {
    SCOPED_TRACE("killed at command " + std::to_string(k) + " of " + std::to_string(commands));
    Sandbox sandbox(SandboxOptions{.kept_alive = true});
    up_and_following(sandbox);
    reset_count(sandbox);
    harness::write_file(sandbox.host("/harness/kill-at"), std::to_string(k) + "\n");

    tunnel_dies_with_the_daemon(sandbox);
    ASSERT_TRUE(wait_for_file(sandbox.host("/harness/killer-done")));
    ASSERT_TRUE(serving_again(sandbox));

    // No request but "ping": the start-up alone put the host back.
    const std::vector<std::string> wrong = host_not_restored(sandbox);
    EXPECT_EQ(wrong, std::vector<std::string>{});
    restored += wrong.empty();
  }
  std::printf("start-up recovery: %d kill points tried, %d restored everything\n", commands, restored);
}

}  // namespace

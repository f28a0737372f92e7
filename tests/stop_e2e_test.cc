// A daemon stopped by SIGTERM (launchd: the item switched off under
// Background Items, an uninstall, a shutdown) or SIGINT finishes the request
// it serves, then leaves the host as "down" would and exits 0.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::vector<Service> SERVICES = {
    {.name = "Wi-Fi"},
    {.name = "USB 10/100 LAN", .servers = "192.0.2.53\n192.0.2.54\n"},
    {.name = "Thunderbolt Bridge", .servers = "198.51.100.1\n", .disabled = true},
};

const std::string CONF =
    "[Interface]\nPrivateKey = cHJpdmF0ZQ==\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\n"
    "[Peer]\nPublicKey = cHVibGlj\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 203.0.113.7:51820\n";

// wireguard-go leaves a process that lives until pkill ends it.
const Mac MAC = {.services = SERVICES,
                 .scripts = {{"wireguard-go", WIREGUARD_GO_SERVING}, {"pkill", PKILL_SIGNALS}}};

Commands bring_up(Sandbox& sandbox) {
  prepare_mac(sandbox, MAC);
  sandbox.start();
  EXPECT_EQ(sandbox.request(up_request(CONF)), OK);
  sandbox.wait_for_monitors(1);
  return sandbox.commands();
}

bool socket_exists(const Sandbox& sandbox) { return fs::exists(fs::symlink_status(sandbox.host(SOCKET))); }

// Whether `pid` has no signal pending: a signal sent to it has been handled.
bool no_signal_pending(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  return status.find("\nSigPnd:\t0000000000000000\n") != std::string::npos &&
         status.find("\nShdPnd:\t0000000000000000\n") != std::string::npos;
}

class StopE2e : public SandboxTest {};

TEST_F(StopE2e, a_stop_with_a_tunnel_up_restores_the_host_as_down_does_and_exits_0) {
  // The commands of a "down" of the same tunnel, for comparison.
  Sandbox twin;
  const Commands twin_up = bring_up(twin);
  ASSERT_EQ(twin.request("down\n"), OK);
  const Commands down_commands = since(twin, twin_up);
  ASSERT_EQ(host_not_restored(twin, SERVICES), std::vector<std::string>{});

  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Sandbox sandbox;
    const Commands up = bring_up(sandbox);
    ASSERT_FALSE(left_of_the_tunnel(sandbox, SERVICES).empty());

    sandbox.kill_daemon(signal);
    EXPECT_EQ(sandbox.wait_exit(), 0) << sandbox.daemon_stderr();
    EXPECT_EQ(since(sandbox, up), down_commands);
    EXPECT_EQ(host_not_restored(sandbox, SERVICES), std::vector<std::string>{});
    EXPECT_FALSE(socket_exists(sandbox));
    const std::string line = signal == SIGTERM ? "stopped by signal 15 (SIGTERM)" : "stopped by signal 2 (SIGINT)";
    EXPECT_NE(sandbox.daemon_stderr().find(" info " + line + "\n"), std::string::npos) << sandbox.daemon_stderr();
  }
}

// launchd starts a kept-alive job again; by then nothing of the tunnel runs.
TEST_F(StopE2e, a_stop_leaves_neither_wireguard_go_nor_the_route_monitor_running) {
  Sandbox sandbox(SandboxOptions{.kept_alive = true});
  bring_up(sandbox);
  ASSERT_TRUE(eventually([&] { return processes_running(sandbox, "wireguard-go-utun7") == 1; }, WAIT_LIMIT, 10ms));
  // The monitor notes its start just before it becomes the `tail` that reads the events.
  ASSERT_TRUE(eventually([&] { return processes_running(sandbox, "/harness/route-events") == 1; }, WAIT_LIMIT, 10ms));

  sandbox.kill_daemon(SIGTERM);
  sandbox.wait_restarted();
  EXPECT_TRUE(eventually([&] { return processes_running(sandbox, "wireguard-go-utun7") == 0; }, WAIT_LIMIT, 10ms));
  EXPECT_EQ(processes_running(sandbox, "/harness/route-events"), 0u);
  EXPECT_EQ(host_not_restored(sandbox, SERVICES), std::vector<std::string>{});
}

TEST_F(StopE2e, a_stop_with_no_tunnel_runs_no_command_and_exits_0) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Sandbox sandbox;
    prepare_mac(sandbox, MAC);
    sandbox.start();
    ASSERT_EQ(sandbox.request("status\n"), DOWN_STATUS);

    sandbox.kill_daemon(signal);
    EXPECT_EQ(sandbox.wait_exit(), 0) << sandbox.daemon_stderr();
    EXPECT_EQ(requested(sandbox), Commands{});
    EXPECT_FALSE(socket_exists(sandbox));
    EXPECT_NE(sandbox.daemon_stderr().find("stopped by signal " + std::to_string(signal)), std::string::npos);
  }
}

// The stop arrives while "up " waits on its first ifconfig: the bring-up is
// finished and answered, then undone.
TEST_F(StopE2e, a_stop_during_up_answers_it_and_then_restores_the_host) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  sandbox.script("ifconfig", "while [ ! -e /harness/release ]; do sleep 0.01; done");
  sandbox.start();

  Client client = sandbox.connect();
  ASSERT_TRUE(client.send(up_request(CONF)));
  client.shutdown_write();
  ASSERT_TRUE(eventually([&] { return !only(sandbox.commands(), IFCONFIG_TOOL).empty(); }, WAIT_LIMIT));
  sandbox.kill_daemon(SIGTERM);
  ASSERT_TRUE(eventually([&] { return no_signal_pending(sandbox.daemon_pid()); }, WAIT_LIMIT));
  write_file(sandbox.host("/harness/release"), "");

  EXPECT_EQ(client.read_all(), OK);
  EXPECT_EQ(sandbox.wait_exit(), 0) << sandbox.daemon_stderr();
  EXPECT_EQ(host_not_restored(sandbox, SERVICES), std::vector<std::string>{});
  EXPECT_EQ(only(requested(sandbox), PKILL_TOOL), (Commands{PKILL, PKILL})) << "one before up, one to stop";
  EXPECT_FALSE(socket_exists(sandbox));
}

}  // namespace

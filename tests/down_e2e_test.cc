// "down" is how the host gets its own settings back, whatever the daemon
// finds: a record left by an earlier daemon, one cut short by a crash or a
// killed save, tools that fail. It replays what was recorded and keeps, for
// the next attempt, only what it could not restore.
#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rounds.h"
#include "tunnel.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

// Starts the daemon over a tunnel recorded from before, whose interface wg
// still knows: it follows that tunnel. Returns the commands that requests
// cause from then on.
// `followed`: STATE_FILE holds a record, so the daemon follows the tunnel it
// finds alive (an empty or non-UTF-8 file records nothing).
Commands start_over_live_tunnel(Sandbox& sandbox, bool followed = true) {
  sandbox.install_fake(HOMEBREW_BIN, "wg");
  sandbox.start();
  // A resumed tunnel is checked once at once, for what changed while no daemon ran.
  if (followed) {
    sandbox.wait_for_monitors(1);
    EXPECT_TRUE(wait_for_rounds(sandbox, "re-check", 1));
  }
  return sandbox.commands();
}

struct DownCase {
  const char* name;
  std::optional<std::string> state = std::nullopt;  // STATE_FILE bytes, or no file
  std::multiset<std::string> restores = {};         // "service|server|server..." of each networksetup run
  Commands route = {};
  bool recorded = true;  // the bytes read as a state
};

class DownE2e : public SandboxTest {};

TEST_F(DownE2e, down_replays_the_saved_state_and_removes_the_three_files) {
  const DownCase cases[] = {
      {.name = "no state file", .recorded = false},
      {.name = "empty state file", .state = "", .recorded = false},
      {.name = "only an interface line", .state = "utun7"},
      {.name = "not UTF-8", .state = "utun7\n203.0.113.7\nWi-Fi\tEmpty\n\xC3", .recorded = false},
      {.name = "several servers and Empty",
       .state = "utun4\n203.0.113.7\nWi-Fi\tEmpty\nUSB LAN\t192.0.2.53 192.0.2.54",
       .restores = {"Wi-Fi|Empty", "USB LAN|192.0.2.53|192.0.2.54"},
       .route = {route({"-nq", "delete", "-host", "203.0.113.7"})}},
      {.name = "empty, blank and tab-separated values",
       .state = "utun4\n\nA\t\nB\t \t \nC\t1.1.1.1\t\t 8.8.8.8 \nno tab line\n\n",
       .restores = {"A|Empty", "B|Empty", "C|1.1.1.1|8.8.8.8"}},
      {.name = "duplicate service lines",
       .state = "utun4\r\n2001:db8::7\r\nWi-Fi\t1.1.1.1\r\nWi-Fi\t9.9.9.9\r\n",
       .restores = {"Wi-Fi|9.9.9.9"},
       .route = {route({"-nq", "delete", "-inet6", "-host", "2001:db8::7"})}},
      {.name = "search domain lines beside the servers",
       .state = "utun4\n\nWi-Fi\tEmpty\nWi-Fi\x1F"
                "corp.example lab\nUSB LAN\x1F\na line of a later version",
       .restores = {"Wi-Fi|Empty", "search Wi-Fi|corp.example|lab", "search USB LAN|Empty"}},
      {.name = "a host name, which route would resolve anew",
       .state = "utun4\nvpn.example.org\nWi-Fi\tEmpty",
       .restores = {"Wi-Fi|Empty"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    fs::create_directories(sandbox.host(STATE_DIR));
    write_file(sandbox.host(CONF_FILE), "conf");
    write_file(sandbox.host(TUN_NAME_FILE), "utun4\n");
    if (c.state) write_file(sandbox.host(STATE_FILE), *c.state);
    const Commands before = start_over_live_tunnel(sandbox, c.recorded);

    EXPECT_EQ(sandbox.request("down\n"), OK);

    const Commands commands = since(sandbox, before);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), PKILL);
    const auto restores_end = commands.begin() + static_cast<long>(std::min(commands.size(), 1 + c.restores.size()));
    EXPECT_EQ(restores_of(Commands(commands.begin() + 1, restores_end)), c.restores);
    EXPECT_EQ(Commands(restores_end, commands.end()), c.route);
    EXPECT_EQ(entries_of(sandbox.host(STATE_DIR)), std::set<std::string>{});
  }
}

TEST_F(DownE2e, down_keeps_what_it_could_not_restore_for_the_next_attempt) {
  Sandbox sandbox(SandboxOptions{.missing = {"networksetup"}});
  fs::create_directories(sandbox.host(STATE_DIR));
  write_file(sandbox.host(CONF_FILE), "conf");
  write_file(sandbox.host(TUN_NAME_FILE), "utun4\n");
  write_file(sandbox.host(STATE_FILE), "utun4\n203.0.113.7\nWi-Fi\tEmpty\nUSB LAN\t192.0.2.53");
  const Commands before = start_over_live_tunnel(sandbox);

  EXPECT_EQ(sandbox.request("down\n"), OK);

  // networksetup could not be started: its restores are still to do, the route is done.
  EXPECT_EQ(since(sandbox, before), (Commands{PKILL, route({"-nq", "delete", "-host", "203.0.113.7"})}));
  EXPECT_EQ(read_file(sandbox.host(STATE_FILE)), "utun4\n\nUSB LAN\t192.0.2.53\nWi-Fi\tEmpty\nunfinished");
  EXPECT_EQ(entries_of(sandbox.host(STATE_DIR)), std::set<std::string>{"state.json"});
  EXPECT_EQ(sandbox.request("status\n"), DOWN_STATUS);
}

TEST_F(DownE2e, down_succeeds_when_every_command_fails_and_keeps_only_the_restore_that_failed) {
  Sandbox sandbox;
  for (const char* tool : {"pkill", "networksetup", "route"}) sandbox.script(tool, "echo no >&2; exit 1");
  fs::create_directories(sandbox.host(STATE_DIR));
  for (const auto& file : {CONF_FILE, TUN_NAME_FILE}) write_file(sandbox.host(file), "x");
  write_file(sandbox.host(STATE_FILE), "utun4\n203.0.113.7\nWi-Fi\tEmpty");
  const Commands before = start_over_live_tunnel(sandbox);

  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(sandbox.request("down\n"), OK);

  // A restore that failed is run once more; with the listing failed too,
  // nothing says that Wi-Fi is gone, so each "down" keeps it for the next.
  const Commands restore = {networksetup({"-setdnsservers", "Wi-Fi", "Empty"}),
                            networksetup({"-setdnsservers", "Wi-Fi", "Empty"}), LIST_SERVICES};
  EXPECT_EQ(since(sandbox, before),
            (Commands{PKILL} + restore + Commands{route({"-nq", "delete", "-host", "203.0.113.7"}), PKILL} + restore));
  EXPECT_EQ(entries_of(sandbox.host(STATE_DIR)), std::set<std::string>{"state.json"});
  EXPECT_EQ(read_file(sandbox.host(STATE_FILE)), "utun4\n\nWi-Fi\tEmpty\nunfinished");
}

TEST_F(DownE2e, down_removes_the_temporary_files_a_killed_save_left) {
  Sandbox sandbox;
  fs::create_directories(sandbox.host(STATE_DIR));
  write_file(sandbox.host(STATE_TEMP_FILE), "utun7\n203.0.");
  write_file(sandbox.host(FOLLOW_TEMP_FILE), "192.0.");
  write_file(sandbox.host(STATE_FILE), "utun7\n203.0.113.7\nWi-Fi\tEmpty");
  write_file(sandbox.host(TUN_NAME_FILE), "utun7\n");
  const Commands before = start_over_live_tunnel(sandbox);

  EXPECT_EQ(sandbox.request("down\n"), OK);

  EXPECT_EQ(only(since(sandbox, before), NETWORKSETUP_TOOL),
            (Commands{networksetup({"-setdnsservers", "Wi-Fi", "Empty"})}));
  EXPECT_EQ(entries_of(sandbox.host(STATE_DIR)), std::set<std::string>{});
}

// A daemon restarted after a crash finds the host as the crash left it: the
// state directory and the network services' settings carry over.
void carry_host_over(const Sandbox& from, Sandbox& to) {
  fs::copy(from.host(STATE_DIR), to.host(STATE_DIR), fs::copy_options::recursive);
  fs::copy(from.host("/harness/dns"), to.host("/harness/dns"),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

TEST_F(DownE2e, down_after_the_daemon_was_killed_mid_bring_up_restores_every_changed_service) {
  const std::vector<Service> services = {
      {.name = "Wi-Fi"},
      {.name = "USB 10/100 LAN", .servers = "192.0.2.53\n192.0.2.54\n"},
      {.name = "Thunderbolt Bridge", .servers = "198.51.100.1\n"},
  };
  for (std::size_t killed_at = 0; killed_at < services.size(); ++killed_at) {
    SCOPED_TRACE(services[killed_at].name);
    Sandbox crashed;
    prepare_host(crashed, services);
    write_file(crashed.host("/harness/kill-after"), services[killed_at].name);
    crashed.start();

    EXPECT_EQ(crashed.request(up_request(FULL_CONF)), "");
    ASSERT_EQ(crashed.wait_exit(), 128 + SIGKILL);
    auto changed = host_dns(crashed, services);
    for (std::size_t i = 0; i < services.size(); ++i) {
      ASSERT_EQ(changed[services[i].name], i <= killed_at ? "10.8.0.1\n10.8.0.9\n" : services[i].servers);
    }

    Sandbox restarted;
    prepare_host(restarted, services);
    carry_host_over(crashed, restarted);
    restarted.start();
    // The record says the bring-up never finished: although the interface is
    // still named and wg answers, the restarted daemon puts the host back at
    // once and follows nothing.
    ASSERT_TRUE(eventually([&] { return !fs::exists(restarted.host(STATE_FILE)); }, WAIT_LIMIT));
    EXPECT_EQ(restarted.request("ping\n"), OK);
    EXPECT_EQ(host_dns(restarted, services), dns_of(services));
    EXPECT_EQ(only(requested(restarted), ROUTE_TOOL),
              bound_route_deletes(FULL_PLAN) + Commands{route({"-nq", "delete", "-host", "203.0.113.7"})});

    EXPECT_EQ(restarted.request("down\n"), OK);
    EXPECT_EQ(host_dns(restarted, services), dns_of(services));
  }
}

}  // namespace

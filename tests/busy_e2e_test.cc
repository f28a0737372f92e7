// The daemon answers while its work runs: a tool that hangs, many peers, a
// retry, a takeover left for later. Rounds of work are told apart by their
// marks in the log ("re-check: started" ... "re-check: finished"); nothing
// here asserts what happens inside a time window, except the generous
// bound on a "ping" that a hung tool must not hold.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "host.h"
#include "rounds.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string RTM_ADD = "RTM_ADD: Add Route: len 172, pid: 240, seq 1, errno 0, flags:<UP,GATEWAY,DONE,STATIC>";
const Command SHOW_ENDPOINTS = show_endpoints("utun7");
const Command GET_DEFAULT = route({"-n", "get", "default"});

const std::vector<Service> SERVICES = {{.name = "Wi-Fi"},
                                       {.name = "USB 10/100 LAN", .servers = "192.0.2.53\n192.0.2.54\n"}};

// wg lists the peers of /harness/wg-endpoints; a dump lists none.
constexpr const char* WG_SCRIPT = R"sh(
[ "$1 $3" = "show endpoints" ] && cat /harness/wg-endpoints
true
)sh";

// While /harness/hang holds the start of a command ("networksetup
// -getdnsservers Wi-Fi"), that command hangs; with /harness/wait-for-release
// it returns once /harness/release appears, as a busy configd does in the end.
constexpr const char* HANG = R"sh(
if [ -f /harness/hang ]; then
  case "${0##*/} $*" in
    "$(cat /harness/hang)"*)
      if [ -f /harness/wait-for-release ]; then
        while [ ! -f /harness/release ]; do sleep 0.05; done
      else
        exec sleep 600
      fi ;;
  esac
fi
)sh";

const Mac MAC = {.services = SERVICES,
                 .scripts = {{"wg", WG_SCRIPT}},
                 .files = {{"/harness/gateway", "192.0.2.1\n"},
                           {"/harness/wg-endpoints", "cHVibGlj\t203.0.113.7:51820\n"}},
                 .before_each = HANG};

std::string conf(const std::string& dns = "DNS = 10.8.0.1\n") {
  return "[Interface]\nPrivateKey = cHJpdmF0ZQ==\nAddress = 10.8.0.2/32\n" + dns +
         "[Peer]\nPublicKey = cHVibGlj\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 203.0.113.7:51820\n";
}

// 64 peers, each with an endpoint of its own, all covered by the first
// peer's routes; wg lists them all.
std::string conf_of_64_peers(Sandbox& sandbox) {
  std::string text = "[Interface]\nPrivateKey = cHJpdmF0ZQ==\nAddress = 10.8.0.2/32\n";
  std::string listed;
  for (int i = 0; i < 64; ++i) {
    const std::string key = "cGVlcg" + std::string(1, static_cast<char>('A' + i / 26)) +
                            std::string(1, static_cast<char>('a' + i % 26)) + "==";
    const std::string endpoint = "198.51.100." + std::to_string(i + 1);
    text += "[Peer]\nPublicKey = " + key + "\nAllowedIPs = " + (i == 0 ? "0.0.0.0/0" : "10.9." + std::to_string(i) + ".0/24") +
            "\nEndpoint = " + endpoint + ":51820\n";
    listed += key + "\t" + endpoint + ":51820\n";
  }
  write_file(sandbox.host("/harness/wg-endpoints"), listed);
  return text;
}

// The commands after `hung` (the last of that command in `commands`).
Commands after_last(const Commands& commands, const Command& hung) {
  const auto found = std::find(commands.rbegin(), commands.rend(), hung);
  if (found == commands.rend()) return {};
  return Commands(found.base(), commands.end());
}

bool ran_once(const Commands& commands, const Command& command) {
  return std::find(commands.begin(), commands.end(), command) != commands.end();
}

// "down" begins with the first of the tunnel's routes.
const Command FIRST_OF_DOWN = route({"-nq", "delete", "-net", "0.0.0.0/1", "-interface", "utun7"});

class BusyE2e : public SandboxTest {};

// A re-check meets a tool that hangs: "ping" and "status" are answered
// meanwhile, and "down" waits for the one command under way, never for the
// rest of the round.
TEST_F(BusyE2e, a_tool_that_hangs_in_a_recheck_holds_no_request_and_down_waits_for_one_command) {
  struct Case {
    const char* name;
    bool many_peers;
    std::string hang;  // what hangs
    Command hung;      // the command that hangs
  };
  const Case cases[] = {
      {"networksetup hangs", false, "networksetup -getdnsservers Wi-Fi", networksetup({"-getdnsservers", "Wi-Fi"})},
      {"route hangs, 64 peers", true, "route -n get default", route({"-n", "get", "default"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    prepare_mac(sandbox, MAC);
    sandbox.start();
    // 64 peers take some 200 commands to bring up: minutes on a loaded machine.
    Client up = sandbox.connect();
    up.send(up_request(c.many_peers ? conf_of_64_peers(sandbox) : conf()));
    up.shutdown_write();
    ASSERT_EQ(up.read_all(600s), OK);
    sandbox.wait_for_monitors(1);
    write_file(sandbox.host("/harness/hang"), c.hang);
    const Commands before = sandbox.commands();

    sandbox.route_event(RTM_ADD);
    ASSERT_TRUE(eventually([&] { return ran_once(since(sandbox, before), c.hung); }, WAIT_LIMIT));

    // Answered while the hung command still ran: the daemon had not yet
    // ended it at its bound (how fast is the benchmark's to say).
    EXPECT_EQ(sandbox.request("ping\n"), OK);
    EXPECT_EQ(sandbox.daemon_stderr().find("timed out"), std::string::npos) << "ping waited for the hung command";
    EXPECT_TRUE(sandbox.request("status\n").starts_with(R"({"up":true,)"));
    EXPECT_EQ(sandbox.request("down\n"), OK);

    // The round stopped where it was: "down" came next ("status" is no part of either).
    Commands rest = after_last(since(sandbox, before), c.hung);
    std::erase(rest, Command{HOMEBREW_WG, {"show", "utun7", "dump"}});
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front(), FIRST_OF_DOWN);
    EXPECT_EQ(host_not_restored(sandbox, SERVICES), std::vector<std::string>{});
  }
}

// "down" arriving while a query of a re-check is under way (one that would
// answer in the end) stops the round at its next command.
TEST_F(BusyE2e, down_stops_a_recheck_at_its_next_command) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  sandbox.start();
  ASSERT_EQ(sandbox.request(up_request(conf())), OK);
  sandbox.wait_for_monitors(1);
  write_file(sandbox.host("/harness/hang"), "networksetup -getdnsservers Wi-Fi");
  write_file(sandbox.host("/harness/wait-for-release"), "");
  const Commands before = sandbox.commands();
  const Command slow = networksetup({"-getdnsservers", "Wi-Fi"});

  sandbox.route_event(RTM_ADD);
  ASSERT_TRUE(eventually([&] { return ran_once(since(sandbox, before), slow); }, WAIT_LIMIT));
  Client down = sandbox.connect();
  down.send("down\n");
  down.shutdown_write();
  // "down" waits for the query under way; the loop has it by the time "ping" is answered.
  EXPECT_EQ(sandbox.request("ping\n"), OK);
  write_file(sandbox.host("/harness/release"), "");
  EXPECT_EQ(down.read_all(), OK);

  const Commands rest = after_last(since(sandbox, before), slow);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front(), FIRST_OF_DOWN) << "the USB service's query was not asked";
  EXPECT_EQ(host_not_restored(sandbox, SERVICES), std::vector<std::string>{});
}

// A DNS check that falls due while a re-check, which checks the DNS too, is
// still running is dropped.
TEST_F(BusyE2e, a_dns_check_due_while_a_recheck_runs_is_dropped) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  sandbox.start();
  ASSERT_EQ(sandbox.request(up_request(conf())), OK);
  sandbox.wait_for_monitors(1);
  // One query of the re-check takes three seconds, past the DNS check's
  // moment two seconds after the event, and well within its bound.
  sandbox.script("networksetup", R"sh(
[ "$1 $2" = "-getdnsservers USB 10/100 LAN" ] && sleep 3
)sh" + NETWORKSETUP_STORE);
  const Commands before = sandbox.commands();
  const std::size_t rechecks = rounds_finished(sandbox, "re-check");

  sandbox.route_event(RTM_ADD);
  ASSERT_TRUE(wait_for_rounds(sandbox, "re-check", rechecks + 1));
  EXPECT_EQ(sandbox.request("down\n"), OK);

  const Commands ran = since(sandbox, before);
  const auto down_starts = std::find(ran.begin(), ran.end(), PKILL);
  EXPECT_EQ(std::count(ran.begin(), down_starts, LIST_SERVICES), 1) << "the re-check's listing alone";
  EXPECT_EQ(rounds_logged(sandbox, "DNS check").size(), 0u);
  EXPECT_EQ(events_starting(sandbox, "info DNS check: started"), std::vector<std::string>{});
}

// networksetup fails every query of one service while /harness/query-fails names it.
constexpr const char* QUERY_FAILS = R"sh(
if [ "$1" = -getdnsservers ] && [ "$2" = "$(cat /harness/query-fails 2>/dev/null)" ]; then
  echo '** Error: The operation could not be completed.'; exit 1
fi
)sh";

TEST_F(BusyE2e, a_service_left_alone_by_up_is_taken_over_later_without_a_routing_message) {
  Sandbox sandbox;
  std::vector<Service> services = SERVICES;
  services.push_back({.name = "iPhone USB", .servers = "192.0.2.99\n"});
  Mac mac = MAC;
  mac.services = services;
  mac.scripts["networksetup"] = std::string(QUERY_FAILS) + NETWORKSETUP_STORE;
  prepare_mac(sandbox, mac);
  write_file(sandbox.host("/harness/query-fails"), "iPhone USB");
  sandbox.start();

  ASSERT_EQ(sandbox.request(up_request(conf())), OK);
  EXPECT_EQ(read_file(sandbox.host(dns_store("iPhone USB"))), "192.0.2.99\n") << "left as it was by up";
  fs::remove(sandbox.host("/harness/query-fails"));
  const std::string route_events = read_file(sandbox.host("/harness/route-events"));

  ASSERT_TRUE(eventually([&] { return read_file(sandbox.host(dns_store("iPhone USB"))) == "10.8.0.1\n"; }, WAIT_LIMIT));
  EXPECT_TRUE(wait_for_rounds(sandbox, "re-check", 1));
  EXPECT_EQ(read_file(sandbox.host("/harness/route-events")), route_events) << "no routing message";
  EXPECT_NE(read_file(sandbox.host(STATE_FILE)).find("iPhone USB\t192.0.2.99"), std::string::npos);
  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(host_dns(sandbox, services), dns_of(services));
}

TEST_F(BusyE2e, a_daemon_restarted_under_a_live_tunnel_moves_the_host_route_to_a_gateway_changed_while_it_was_dead) {
  Sandbox sandbox(SandboxOptions{.kept_alive = true});
  Mac mac = MAC;
  mac.scripts["wireguard-go"] = WIREGUARD_GO_SERVING;
  prepare_mac(sandbox, mac);
  sandbox.start();
  ASSERT_EQ(sandbox.request(up_request(conf())), OK);
  sandbox.wait_for_monitors(1);
  const std::size_t rechecks = rounds_finished(sandbox, "re-check");

  sandbox.kill_daemon(SIGKILL);
  write_file(sandbox.host("/harness/gateway"), "192.0.2.254\n");
  sandbox.wait_restarted();
  const std::string route_events = read_file(sandbox.host("/harness/route-events"));

  ASSERT_TRUE(wait_for_rounds(sandbox, "re-check", rechecks + 1));
  EXPECT_EQ(read_file(sandbox.host("/harness/route-via/203.0.113.7")), "192.0.2.254\n");
  EXPECT_EQ(read_file(sandbox.host("/harness/route-events")), route_events) << "no routing message";
  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), "");
}

TEST_F(BusyE2e, an_up_refused_from_its_text_leaves_the_running_tunnel_followed) {
  Sandbox sandbox;
  prepare_mac(sandbox, MAC);
  sandbox.start();
  ASSERT_EQ(sandbox.request(up_request(conf())), OK);
  sandbox.wait_for_monitors(1);

  EXPECT_EQ(sandbox.request(up_request(conf() + "MTU = 70000\n")),
            error_reply("значение MTU не поддерживается: 70000"));
  const std::size_t rechecks = rounds_finished(sandbox, "re-check");
  write_file(sandbox.host("/harness/gateway"), "192.0.2.254\n");
  sandbox.route_event(RTM_ADD);

  ASSERT_TRUE(wait_for_rounds(sandbox, "re-check", rechecks + 1));
  EXPECT_EQ(read_file(sandbox.host("/harness/route-via/203.0.113.7")), "192.0.2.254\n");
  EXPECT_EQ(sandbox.wait_for_monitors(1), 1u) << "the same monitor";
}

}  // namespace

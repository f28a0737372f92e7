// The kill switch with pfctl over a model of the kernel's pf
// (tests/fakes/pfctl-kernel, whose state in /harness/pf a test reads and,
// for a reboot, wipes): turned on and off, kept across restarts, kept while
// the tunnel is dead until "down", loaded again after a reboot or another
// program's reload, and never half there when the daemon is killed.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kill_points.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

const std::string ANCHOR = "com.apple/250.ZeltoVPN";
// The fake's file of the anchor's rules, as `pfctl -s rules` shows them.
const std::string ANCHOR_RULES = "/harness/pf/anchors/com.apple%250.ZeltoVPN";
const std::string KILL_SWITCH_FILE = STATE_DIR + "/killswitch.txt";
const std::string RULES_FILE = STATE_DIR + "/killswitch.pf";

const std::string OFF_REPLY = "{\"on\":false,\"blocking\":false}\n";
const std::string ON_REPLY = "{\"on\":true,\"blocking\":false}\n";
const std::string BLOCKING_REPLY = "{\"on\":true,\"blocking\":true}\n";

const Command PF_INFO = {PFCTL_TOOL, {"-s", "info"}};
const Command PF_RULES = {PFCTL_TOOL, {"-a", ANCHOR, "-s", "rules"}};
const Command PF_LOAD = {PFCTL_TOOL, {"-a", ANCHOR, "-f", RULES_FILE}};
const Command PF_ENABLE = {PFCTL_TOOL, {"-E"}};
const Command PF_FLUSH = {PFCTL_TOOL, {"-a", ANCHOR, "-F", "rules"}};
Command pf_release(const std::string& token) { return {PFCTL_TOOL, {"-X", token}}; }

// A full tunnel to one peer and a split one to a peer of the other family,
// whose endpoint gets no host route but must still be reached.
const std::string UP =
    "up [Interface]\\nPrivateKey = cHJpdmF0ZQ==\\nAddress = 10.8.0.2/32\\nDNS = 10.8.0.1\\n"
    "[Peer]\\nPublicKey = cHVibGlj\\nAllowedIPs = 0.0.0.0/0\\nEndpoint = 203.0.113.7:51820\\n"
    "[Peer]\\nPublicKey = QkJCQg==\\nAllowedIPs = 10.20.0.0/16\\nEndpoint = [2001:db8::9]:443\n";

// The anchor for that tunnel as pfctl prints it back.
const std::string SHOWN_RULES =
    "pass quick on lo0 all flags S/SA keep state\n"
    "pass quick on utun7 all flags S/SA keep state\n"
    "pass out quick proto udp from any to 203.0.113.7 port = 51820 keep state\n"
    "pass in quick proto udp from 203.0.113.7 port = 51820 to any keep state\n"
    "pass out quick proto udp from any to 2001:db8::9 port = https keep state\n"
    "pass in quick proto udp from 2001:db8::9 port = https to any keep state\n"
    "pass quick inet proto udp from any port = bootpc to any port = bootps keep state\n"
    "pass quick inet proto udp from any port = bootps to any port = bootpc keep state\n"
    "pass quick inet6 proto ipv6-icmp all icmp6-type routersol keep state\n"
    "pass quick inet6 proto ipv6-icmp all icmp6-type routeradv keep state\n"
    "pass quick inet6 proto ipv6-icmp all icmp6-type neighbrsol keep state\n"
    "pass quick inet6 proto ipv6-icmp all icmp6-type neighbradv keep state\n"
    "pass quick inet6 proto ipv6-icmp all icmp6-type redir keep state\n"
    "block drop quick all\n";

// wg lists both peers while the tunnel lives; it fails once /harness/wg-fails exists.
constexpr const char* WG_SCRIPT = R"sh(
if [ "$1" = show ]; then
  if [ -f /harness/wg-fails ]; then echo 'Unable to access interface: No such device' >&2; exit 1; fi
  printf 'cHVibGlj\t203.0.113.7:51820\nQkJCQg==\t[2001:db8::9]:443\n'
fi
true
)sh";

const std::vector<Service> SERVICES = {{.name = "Wi-Fi"},
                                       {.name = "USB 10/100 LAN", .servers = "192.0.2.53\n192.0.2.54\n"}};

Mac mac(const std::string& before_each = "") {
  return {.services = SERVICES,
          .scripts = {{"wireguard-go", WIREGUARD_GO_SERVING},
                      {"pkill", PKILL_SIGNALS},
                      {"ifconfig", ""},
                      {"wg", WG_SCRIPT},
                      {"pfctl", PFCTL_KERNEL}},
          .files = {{"/harness/gateway", "192.0.2.1\n"}},
          .before_each = before_each};
}

const std::string RTM_ADD = "RTM_ADD: Add Route: len 172, pid: 240, seq 1, errno 0, flags:<UP,GATEWAY,DONE,STATIC>";

// What the fake kernel holds.
struct Pf {
  bool running = false;
  std::string rules;                // our anchor's, as shown; empty for none
  std::vector<std::string> tokens;  // every enable reference's token
};

Pf pf_of(const Sandbox& sandbox) {
  return {fs::exists(sandbox.host("/harness/pf/running")), read_file(sandbox.host(ANCHOR_RULES)),
          lines_in(read_file(sandbox.host("/harness/pf/tokens")))};
}

// The token that the daemon's record keeps; empty for none.
std::string recorded_token(const Sandbox& sandbox) {
  for (const std::string& line : lines_in(read_file(sandbox.host(KILL_SWITCH_FILE)))) {
    if (line.starts_with("token ")) return line.substr(6);
  }
  return "";
}

// pf blocks as promised: enabled by the reference the record keeps, our
// anchor holding the tunnel's rules.
::testing::AssertionResult blocks_as_promised(const Sandbox& sandbox) {
  const Pf pf = pf_of(sandbox);
  const std::string token = recorded_token(sandbox);
  if (!pf.running) return ::testing::AssertionFailure() << "pf is disabled";
  if (pf.rules != SHOWN_RULES) return ::testing::AssertionFailure() << "the anchor holds:\n" << pf.rules;
  if (token.empty() || std::find(pf.tokens.begin(), pf.tokens.end(), token) == pf.tokens.end()) {
    return ::testing::AssertionFailure() << "pf holds no reference of ours (recorded: \"" << token << "\")";
  }
  return ::testing::AssertionSuccess();
}

// Nothing of ours is left in pf: no rules, no reference; pf is disabled
// again, as nobody else enabled it.
::testing::AssertionResult pf_released(const Sandbox& sandbox, std::size_t leaked_references = 0) {
  const Pf pf = pf_of(sandbox);
  if (!pf.rules.empty()) return ::testing::AssertionFailure() << "the anchor still holds:\n" << pf.rules;
  if (pf.tokens.size() != leaked_references) {
    return ::testing::AssertionFailure() << pf.tokens.size() << " enable references left";
  }
  if (pf.running != (leaked_references > 0)) return ::testing::AssertionFailure() << "pf running: " << pf.running;
  if (!recorded_token(sandbox).empty()) return ::testing::AssertionFailure() << "the record still keeps a token";
  return ::testing::AssertionSuccess();
}

Commands pfctl_since(const Sandbox& sandbox, const Commands& before) { return only(since(sandbox, before), PFCTL_TOOL); }

void up_with_the_switch_on(Sandbox& sandbox) {
  ASSERT_EQ(sandbox.request("killswitch on\n"), OK);
  ASSERT_EQ(sandbox.request(UP), OK);
  sandbox.wait_for_monitors(1);
}

class KillSwitchE2e : public SandboxTest {};

TEST_F(KillSwitchE2e, turned_on_it_blocks_a_tunnel_brought_up_and_turned_off_it_releases_exactly_its_token) {
  Sandbox sandbox;
  prepare_mac(sandbox, mac());
  sandbox.start();
  EXPECT_EQ(sandbox.request("killswitch\n"), OFF_REPLY);

  Commands before = sandbox.commands();
  EXPECT_EQ(sandbox.request("killswitch on\n"), OK);
  EXPECT_EQ(sandbox.request("killswitch\n"), ON_REPLY);
  EXPECT_EQ(read_file(sandbox.host(KILL_SWITCH_FILE)), "on\n");
  EXPECT_EQ(pfctl_since(sandbox, before), Commands{}) << "no tunnel: nothing to block yet";

  before = sandbox.commands();
  ASSERT_EQ(sandbox.request(UP), OK);
  EXPECT_EQ(pfctl_since(sandbox, before), (Commands{PF_INFO, PF_LOAD, PF_ENABLE}));
  EXPECT_TRUE(blocks_as_promised(sandbox));
  EXPECT_EQ(sandbox.request("killswitch\n"), BLOCKING_REPLY);
  const std::string token = recorded_token(sandbox);

  before = sandbox.commands();
  EXPECT_EQ(sandbox.request("killswitch off\n"), OK);
  EXPECT_EQ(pfctl_since(sandbox, before), (Commands{PF_FLUSH, pf_release(token)}));
  EXPECT_TRUE(pf_released(sandbox));
  EXPECT_EQ(sandbox.request("killswitch\n"), OFF_REPLY);
  EXPECT_EQ(read_file(sandbox.host(KILL_SWITCH_FILE)), "off\n");

  // Turned on with the tunnel up, it blocks at once.
  before = sandbox.commands();
  EXPECT_EQ(sandbox.request("killswitch on\n"), OK);
  EXPECT_EQ(pfctl_since(sandbox, before), (Commands{PF_INFO, PF_LOAD, PF_ENABLE}));
  EXPECT_TRUE(blocks_as_promised(sandbox));
  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_TRUE(pf_released(sandbox));
  EXPECT_EQ(sandbox.request("killswitch\n"), ON_REPLY);
}

TEST_F(KillSwitchE2e, with_the_switch_never_turned_on_up_and_down_never_run_pfctl_nor_leave_a_record) {
  Sandbox sandbox;
  prepare_mac(sandbox, mac());
  sandbox.start();
  ASSERT_EQ(sandbox.request(UP), OK);
  sandbox.wait_for_monitors(1);
  const Commands before = sandbox.commands();
  sandbox.route_event(RTM_ADD);
  ASSERT_TRUE(eventually([&] { return !only(since(sandbox, before), HOMEBREW_WG).empty(); }, WAIT_LIMIT))
      << "a re-check ran";
  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(only(sandbox.commands(), PFCTL_TOOL), Commands{});
  EXPECT_FALSE(fs::exists(sandbox.host(KILL_SWITCH_FILE)));
}

TEST_F(KillSwitchE2e, the_setting_holds_across_a_restart_and_the_stop_releases_the_block) {
  Sandbox sandbox(SandboxOptions{.kept_alive = true});
  prepare_mac(sandbox, mac());
  sandbox.start();
  up_with_the_switch_on(sandbox);
  ASSERT_TRUE(blocks_as_promised(sandbox));

  sandbox.kill_daemon(SIGTERM);
  sandbox.wait_restarted();
  EXPECT_TRUE(pf_released(sandbox));
  EXPECT_EQ(sandbox.request("killswitch\n"), ON_REPLY);
  EXPECT_EQ(host_not_restored(sandbox, SERVICES), std::vector<std::string>{});

  ASSERT_EQ(sandbox.request(UP), OK);
  EXPECT_TRUE(blocks_as_promised(sandbox));
}

TEST_F(KillSwitchE2e, a_tunnel_that_dies_is_restored_but_stays_blocked_until_down) {
  Sandbox sandbox;
  prepare_mac(sandbox, mac());
  sandbox.start();
  up_with_the_switch_on(sandbox);

  write_file(sandbox.host("/harness/wg-fails"), "");
  sandbox.route_event(RTM_ADD);
  ASSERT_TRUE(state_file_gone(sandbox));
  EXPECT_EQ(sandbox.request("status\n"), DOWN_STATUS);
  EXPECT_EQ(host_not_restored(sandbox, SERVICES), std::vector<std::string>{});
  EXPECT_TRUE(blocks_as_promised(sandbox));
  EXPECT_EQ(sandbox.request("killswitch\n"), BLOCKING_REPLY);

  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_TRUE(pf_released(sandbox));
  EXPECT_EQ(sandbox.request("killswitch\n"), ON_REPLY);
}

TEST_F(KillSwitchE2e, after_a_reboot_the_block_is_loaded_before_the_first_request_is_served_and_stays_until_down) {
  Sandbox sandbox(SandboxOptions{.kept_alive = true});
  prepare_mac(sandbox, mac());
  sandbox.start();
  up_with_the_switch_on(sandbox);

  // A reboot: pf forgets everything, the tunnel is gone.
  write_file(sandbox.host("/harness/wg-fails"), "");
  fs::remove_all(sandbox.host("/harness/pf"));
  sandbox.kill_daemon(SIGKILL);
  sandbox.wait_restarted();
  ASSERT_EQ(sandbox.request("ping\n"), OK);
  EXPECT_TRUE(blocks_as_promised(sandbox));
  ASSERT_TRUE(state_file_gone(sandbox));
  EXPECT_TRUE(blocks_as_promised(sandbox));

  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_TRUE(pf_released(sandbox));
  EXPECT_EQ(host_not_restored(sandbox, SERVICES), std::vector<std::string>{});
}

TEST_F(KillSwitchE2e, what_another_program_undid_in_pf_is_done_again_at_the_next_recheck) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"the main ruleset reloaded", {"/sbin/pfctl", "-f", "/etc/pf.conf"}},
      {"pf disabled, every reference dropped", {"/sbin/pfctl", "-d"}},
      {"our anchor flushed", {"/sbin/pfctl", "-a", ANCHOR, "-F", "all"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    prepare_mac(sandbox, mac());
    sandbox.start();
    up_with_the_switch_on(sandbox);

    ASSERT_EQ(sandbox.run_inside(c.argv).status, 0);
    ASSERT_FALSE(blocks_as_promised(sandbox));
    sandbox.route_event(RTM_ADD);
    EXPECT_TRUE(eventually([&] { return bool(blocks_as_promised(sandbox)); }, WAIT_LIMIT)) << blocks_as_promised(sandbox).message();
    // Disabled, pf dropped the first reference with every other: only the new one is held.
    if (c.argv[1] == "-d") {
      EXPECT_EQ(pf_of(sandbox).tokens, std::vector<std::string>{recorded_token(sandbox)});
    }
    EXPECT_EQ(sandbox.request("down\n"), OK);
    EXPECT_TRUE(pf_released(sandbox));
  }
}

// The fake refuses what pfctl refuses, so that the daemon's rules are known
// to be in the grammar it reads, and keeps references as the kernel does.
TEST_F(KillSwitchE2e, the_pfctl_fake_reads_only_the_daemon_s_grammar_and_keeps_references_as_the_kernel_does) {
  Sandbox sandbox;
  prepare_mac(sandbox, mac());
  const std::string good = "pass quick on utun7 all\nblock drop quick all\n";
  fs::create_directories(sandbox.host(STATE_DIR));
  write_file(sandbox.host(STATE_DIR + "/good.pf"), good);
  const auto pfctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), PFCTL_TOOL);
    return sandbox.run_inside(args);
  };
  ASSERT_EQ(pfctl({"-a", ANCHOR, "-f", STATE_DIR + "/good.pf"}).status, 0);
  for (const char* refused : {"pass all\n", "pass quick on utun7\n", "block all\n", "pass out quick proto tcp from any to 203.0.113.7 port 443\n",
                              "pass out quick proto udp from any to vpn.example.com port 51820\n",
                              "pass out quick proto udp from any to 203.0.113.7 port 70000\n",
                              "pass quick inet6 proto ipv6-icmp all icmp6-type echoreq\n", "pass quick on utun7 all # why\n"}) {
    write_file(sandbox.host(STATE_DIR + "/bad.pf"), refused);
    const Sandbox::Outcome outcome = pfctl({"-a", ANCHOR, "-f", STATE_DIR + "/bad.pf"});
    EXPECT_EQ(outcome.status, 1) << refused;
    EXPECT_NE(outcome.err.find(":1: syntax error\npfctl: Syntax error in config file: pf rules not loaded\n"), std::string::npos)
        << refused << outcome.err;
  }
  EXPECT_EQ(pfctl({"-a", ANCHOR, "-s", "rules"}).out,
            "pass quick on utun7 all flags S/SA keep state\nblock drop quick all\n");
  EXPECT_EQ(pfctl({"-s", "info"}).out.substr(0, 16), "Status: Disabled");
  const Sandbox::Outcome first = pfctl({"-E"});
  const Sandbox::Outcome second = pfctl({"-E"});
  ASSERT_EQ(first.status, 0);
  EXPECT_NE(first.err.find("pf enabled\nToken : "), std::string::npos) << first.err;
  const std::vector<std::string> tokens = pf_of(sandbox).tokens;
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(pfctl({"-X", "1"}).status, 1);  // a token pf never gave
  EXPECT_EQ(pfctl({"-X", tokens[0]}).status, 0);
  EXPECT_EQ(pfctl({"-s", "info"}).out.substr(0, 15), "Status: Enabled");
  EXPECT_EQ(pfctl({"-X", tokens[0]}).status, 1);  // released already
  EXPECT_EQ(pfctl({"-X", tokens[1]}).status, 0);
  EXPECT_EQ(pfctl({"-s", "info"}).out.substr(0, 16), "Status: Disabled");
  EXPECT_EQ(pfctl({"-X", tokens[1]}).status, 1);  // pf not enabled
  EXPECT_EQ(pfctl({"-a", ANCHOR, "-F", "rules"}).status, 0);
  EXPECT_EQ(pfctl({"-a", ANCHOR, "-s", "rules"}).status, 1);  // pf removed the empty ruleset
  EXPECT_EQ(pfctl({"-d"}).status, 1);
  EXPECT_EQ(pfctl({"-sr"}).status, 1);
}

// ---- killed at every command ----
// The daemon killed at each command of a kill switch's life: launchd starts
// it again, the host is blocked as promised or restored, and "down" then
// leaves pf as nobody had touched it (but for a reference taken by a pfctl -E
// whose token the killed daemon never read).

// Whether the kill hit a `pfctl -E`, whose token the killed daemon never read.
bool killed_at_enable(const Sandbox& sandbox) { return read_file(sandbox.host("/harness/killed-at")) == "/sbin/pfctl -E\n"; }

// After the restart: what the record says is what pf does; then "down"
// restores everything.
void finish_with_down(Sandbox& sandbox, bool must_block) {
  const std::string reply = sandbox.request("killswitch\n");
  if (reply == BLOCKING_REPLY || must_block) {
    EXPECT_EQ(reply, BLOCKING_REPLY);
    EXPECT_TRUE(eventually([&] { return bool(blocks_as_promised(sandbox)); }, WAIT_LIMIT)) << blocks_as_promised(sandbox).message();
  } else {
    EXPECT_EQ(pf_of(sandbox).rules, "");
  }
  const bool leaked = killed_at_enable(sandbox);
  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_TRUE(pf_released(sandbox, leaked ? 1 : 0));
}

int count_of(const std::function<void(Sandbox&)>& prepare, const std::function<void(Sandbox&)>& act) {
  Sandbox sandbox(SandboxOptions{.kept_alive = true});
  prepare_mac(sandbox, mac(KILL_POINT));
  sandbox.start();
  prepare(sandbox);
  reset_count(sandbox);
  act(sandbox);
  const int counted = commands_counted(sandbox);
  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_TRUE(pf_released(sandbox));
  return counted;
}

void started(Sandbox& sandbox) {
  prepare_mac(sandbox, mac(KILL_POINT));
  sandbox.start();
}

void switched_on(Sandbox& sandbox) { ASSERT_EQ(sandbox.request("killswitch on\n"), OK); }

void blocking(Sandbox& sandbox) {
  up_with_the_switch_on(sandbox);
  ASSERT_TRUE(blocks_as_promised(sandbox));
}

void tunnel_up(Sandbox& sandbox) {
  ASSERT_EQ(sandbox.request(UP), OK);
  sandbox.wait_for_monitors(1);
}

// A request killed at its k-th command.
template <void (*Prepare)(Sandbox&), const std::string& Request, bool MustBlock>
void request_killed_at(Sandbox& sandbox, int k) {
  started(sandbox);
  Prepare(sandbox);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(crash_at(sandbox, k, Request));
  finish_with_down(sandbox, MustBlock);
}

const std::string KILL_SWITCH_ON = "killswitch on\n";
const std::string KILL_SWITCH_OFF = "killswitch off\n";
const std::string DOWN = "down\n";
const std::string UP_LINE = UP;

TEST_F(KillSwitchE2e, killed_at_any_command_of_up_or_killswitch_on_the_host_is_blocked_once_launchd_restarts_it) {
  const int up = count_of(switched_on, [](Sandbox& s) { EXPECT_EQ(s.request(UP), OK); });
  ASSERT_GE(up, 20);
  at_every_kill_point("up with the kill switch on", up, request_killed_at<switched_on, UP_LINE, false>, SERVICES);
  const int on = count_of(tunnel_up, [](Sandbox& s) { EXPECT_EQ(s.request(KILL_SWITCH_ON), OK); });
  ASSERT_EQ(on, 4) << "wg's endpoints, pf's status, the load, -E";
  at_every_kill_point("killswitch on", on, request_killed_at<tunnel_up, KILL_SWITCH_ON, true>, SERVICES);
}

TEST_F(KillSwitchE2e, killed_at_any_command_of_down_or_killswitch_off_the_block_is_kept_or_gone_never_half) {
  const int down = count_of(blocking, [](Sandbox& s) { EXPECT_EQ(s.request(DOWN), OK); });
  at_every_kill_point("down with the block", down, request_killed_at<blocking, DOWN, false>, SERVICES);
  const int off = count_of(blocking, [](Sandbox& s) { EXPECT_EQ(s.request(KILL_SWITCH_OFF), OK); });
  ASSERT_EQ(off, 2) << "the flush, -X";
  at_every_kill_point("killswitch off", off, request_killed_at<blocking, KILL_SWITCH_OFF, false>, SERVICES);
}

// A re-check that repairs pf after another program disabled it, and a
// start-up after a reboot that loads the block again.
void pf_disabled_by_another(Sandbox& sandbox) {
  blocking(sandbox);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(sandbox.run_inside({PFCTL_TOOL, "-d"}).status, 0);
}

void recheck_killed_at(Sandbox& sandbox, int k) {
  started(sandbox);
  pf_disabled_by_another(sandbox);
  if (::testing::Test::HasFatalFailure()) return;
  arm_kill_at(sandbox, k);
  sandbox.route_event(RTM_ADD);
  ASSERT_TRUE(killed_and_restarted(sandbox));
  finish_with_down(sandbox, true);
}

void rebooted(Sandbox& sandbox) {
  write_file(sandbox.host("/harness/wg-fails"), "");
  fs::remove_all(sandbox.host("/harness/pf"));
}

void start_killed_at(Sandbox& sandbox, int k) {
  started(sandbox);
  blocking(sandbox);
  if (::testing::Test::HasFatalFailure()) return;
  rebooted(sandbox);
  arm_kill_at(sandbox, k);
  sandbox.kill_daemon(SIGKILL);
  ASSERT_TRUE(wait_for_file(sandbox.host("/harness/killer-done")));
  // The killed daemon listened already: only "ping" until the next one serves.
  ASSERT_TRUE(serving_again(sandbox));
  finish_with_down(sandbox, true);
}

TEST_F(KillSwitchE2e, killed_at_any_command_of_a_repairing_recheck_or_a_start_up_after_a_reboot_the_host_stays_blocked) {
  int recheck = 0;
  {
    Sandbox sandbox(SandboxOptions{.kept_alive = true});
    started(sandbox);
    pf_disabled_by_another(sandbox);
    reset_count(sandbox);
    sandbox.route_event(RTM_ADD);
    ASSERT_TRUE(eventually([&] { return bool(blocks_as_promised(sandbox)); }, WAIT_LIMIT));
    EXPECT_EQ(sandbox.request("ping\n"), OK);
    recheck = commands_counted(sandbox);
  }
  ASSERT_GE(recheck, 4) << "wg, pf's status, the anchor, -E";
  at_every_kill_point("re-check repairing pf", recheck, recheck_killed_at, SERVICES);

  int start = 0;
  {
    Sandbox sandbox(SandboxOptions{.kept_alive = true});
    started(sandbox);
    blocking(sandbox);
    rebooted(sandbox);
    reset_count(sandbox);
    sandbox.kill_daemon(SIGKILL);
    ASSERT_TRUE(serving_again(sandbox));
    ASSERT_TRUE(state_file_gone(sandbox));
    EXPECT_TRUE(blocks_as_promised(sandbox));
    start = commands_counted(sandbox);
  }
  ASSERT_GE(start, 5) << "pf's status, the anchor, the load, -E, then the recovery";
  at_every_kill_point("start-up after a reboot", start, start_killed_at, SERVICES);
}

}  // namespace

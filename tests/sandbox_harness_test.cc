// The harness itself: what the other end-to-end tests rely on from the
// sandbox and its fakes.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

class SandboxHarness : public SandboxTest {};

TEST_F(SandboxHarness, every_fixed_tool_path_is_a_fake_that_records_its_arguments_byte_for_byte) {
  // An empty argument, a lone space, bytes that are not UTF-8 and Cyrillic text: a record split at
  // blanks or decoded as text would lose or alter at least one of them.
  const std::vector<std::string> args = {"-n", "", "two words", "\xFF\xFE", "Сеть 2", " "};
  const std::vector<std::string> tools = {CHOWN_TOOL, ROUTE_TOOL, IFCONFIG_TOOL, NETWORKSETUP_TOOL, PKILL_TOOL};
  std::string script = "for tool in";
  for (const auto& tool : tools) script += " " + tool;
  // The first tool that fails ends the loop with its own status, which then shows in
  // outcome.status; without the exit, a later success would hide it.
  script += "; do \"$tool\" \"$@\" || exit; done";
  // The "sh" after the script becomes $0, so that "$@" holds exactly `args`; without it the first
  // argument, "-n", would be swallowed.
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  Sandbox sandbox;

  const auto outcome = sandbox.run_inside(argv);

  EXPECT_EQ(outcome.status, 0) << outcome.err;
  Commands expected;
  for (const auto& tool : tools) expected.push_back({tool, args});
  EXPECT_EQ(sandbox.commands(), expected);
}

TEST_F(SandboxHarness, a_scripted_fake_answers_with_its_exit_code_stdout_and_stderr) {
  Sandbox sandbox;
  // Here $2 is the service name, since $1 is -getdnsservers. The snippet is sourced, so its exit
  // ends the fake itself with status 4.
  sandbox.script("networksetup", R"(echo "$2 is not a recognized network service."; echo oops >&2; exit 4)");

  const auto outcome = sandbox.run_inside({"/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"});

  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.out, "Wi-Fi is not a recognized network service.\n");
  EXPECT_EQ(outcome.err, "oops\n");
}

TEST_F(SandboxHarness, a_wireguard_go_fake_can_name_its_interface_like_the_macos_build) {
  const std::string program = std::string(TOOLS_DIR) + "/wireguard-go";
  Sandbox sandbox;
  sandbox.install_fake(TOOLS_DIR, "wireguard-go");
  sandbox.script("wireguard-go", WIREGUARD_GO_UTUN7);

  // env sets the variable for this one program and then becomes it. As env is not a fake, a single
  // start is recorded, and its third member must carry the variable's value.
  const auto outcome = sandbox.run_inside({"/usr/bin/env", "WG_TUN_NAME_FILE=" + TUN_NAME_FILE, program, "utun"});

  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(sandbox.commands(), (Commands{{program, {"utun"}, TUN_NAME_FILE}}));
  EXPECT_EQ(read_file(sandbox.host(TUN_NAME_FILE)), "utun7\n");
}

TEST_F(SandboxHarness, debian_wireguard_tools_are_found_only_when_asked_for) {
  // The status is that of the second lookup alone; whether wg is found shows only in the output,
  // so both are checked below.
  const std::vector<std::string> lookup = {"/bin/sh", "-c", "command -v wg; command -v wireguard-go"};
  {
    Sandbox sandbox;
    const auto outcome = sandbox.run_inside(lookup);
    EXPECT_NE(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
  }
  {
    Sandbox sandbox(SandboxOptions{.real_wireguard = true});
    const auto outcome = sandbox.run_inside(lookup);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "/usr/bin/wg\n/usr/bin/wireguard-go\n");
  }
}

TEST_F(SandboxHarness, a_fake_in_harness_bin_is_found_on_the_default_path) {
  Sandbox sandbox;
  sandbox.install_fake("/harness/bin", "wg");

  EXPECT_EQ(sandbox.run_inside({"/bin/sh", "-c", "wg show all dump"}).status, 0);
  // The command was started by its bare name, yet the record holds the full path, which proves
  // which directory on PATH supplied it.
  EXPECT_EQ(sandbox.commands(), (std::vector<Command>{{"/harness/bin/wg", {"show", "all", "dump"}}}));
}

TEST_F(SandboxHarness, a_missing_tool_is_absent_and_the_others_stay) {
  Sandbox sandbox(SandboxOptions{.missing = {"route"}});
  // The second test matters as much as the first: a sandbox that lacked all its tools would pass a
  // check for route alone.
  EXPECT_EQ(sandbox.run_inside({"/bin/sh", "-c", "! test -e /sbin/route && test -x /sbin/ifconfig"}).status, 0);
}

TEST_F(SandboxHarness, bound_directories_and_resolv_conf_are_shared_with_the_host) {
  const std::vector<std::string> paths = {"/var/run/a", "/Library/Application Support/a", "/opt/homebrew/bin/a",
                                          "/usr/local/bin/a", "/etc/resolv.conf"};
  Sandbox sandbox;
  std::string script;
  // Each file's content is its own sandbox path, so a directory bound to the wrong host directory
  // shows up as wrong content and not just as a missing file. The quotes are needed for the blank
  // in "Application Support".
  for (const auto& path : paths) script += "echo '" + path + "' >'" + path + "' || exit; ";

  const auto outcome = sandbox.run_inside({"/bin/sh", "-c", script});

  EXPECT_EQ(outcome.status, 0) << outcome.err;
  for (const auto& path : paths) EXPECT_EQ(read_file(sandbox.host(path)), path + "\n");
}

TEST_F(SandboxHarness, nothing_but_the_standard_descriptors_enters_the_sandbox) {
  // A descriptor without close-on-exec in the test process stays outside.
  const int stray = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are meant to enter the sandbox, so a stray one among them would prove
  // nothing.
  ASSERT_GE(stray, 3);
  Sandbox sandbox;
  const auto outcome = sandbox.run_inside({"/bin/sh", "-c", "/fakes/inherited-fds $$"});
  ::close(stray);

  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "0\n1\n2\n");
}

TEST_F(SandboxHarness, a_sandbox_can_join_a_named_network_namespace_and_get_the_tun_device) {
  // Declared before the sandbox so that it is destroyed after it: what runs in the sandbox is
  // killed before the namespace it joined is removed.
  NetworkNamespace netns;
  // A mark only this namespace carries: its loopback's MTU.
  ASSERT_EQ(run_on_host({"ip", "-n", netns.name(), "link", "set", "lo", "mtu", "1234"}), 0);
  Sandbox sandbox(SandboxOptions{.tun = true, .netns = netns.name()});

  const auto outcome = sandbox.run_inside({"/bin/sh", "-c", "test -c /dev/net/tun && ip -o link show lo"});

  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The blanks around the number keep a longer one, such as 12345, from matching.
  EXPECT_NE(outcome.out.find(" mtu 1234 "), std::string::npos) << outcome.out;
}

TEST_F(SandboxHarness, a_fake_can_end_the_daemon_at_the_command_it_stands_for) {
  Sandbox sandbox;
  // $PPID is the parent of the fake's shell, which is the daemon that started it.
  sandbox.script("pkill", "kill -KILL $PPID");
  sandbox.start();

  // The daemon dies in the middle of the request, so the connection closes with no reply at all.
  EXPECT_EQ(sandbox.request("down\n"), "");
  EXPECT_EQ(sandbox.wait_exit(), 128 + 9);
  // The record was made before the kill, and nothing may follow it once the daemon is gone.
  EXPECT_EQ(sandbox.commands().back().program, PKILL_TOOL);
}

TEST_F(SandboxHarness, the_daemon_can_be_killed_while_a_fake_it_started_blocks) {
  Sandbox sandbox;
  // Longer than WAIT_LIMIT, so wait_exit below would give up if the daemon's end were noticed only
  // after the fake had finished.
  sandbox.script("pkill", "sleep 60");
  sandbox.start();
  Client client = sandbox.connect();
  ASSERT_TRUE(client.send("down\n"));

  // pkill is the second command of "down". The wait returns while it still sleeps, so the kill
  // below is sure to hit a daemon that is busy with a running command; killing earlier would test
  // another moment.
  const auto started = sandbox.wait_for_commands(2);
  EXPECT_EQ(started.back().program, PKILL_TOOL);
  sandbox.kill_daemon(SIGKILL);

  EXPECT_EQ(sandbox.wait_exit(), 128 + 9);
  EXPECT_EQ(client.read_all(), "");
}

TEST_F(SandboxHarness, a_kept_alive_daemon_is_started_again_after_it_was_killed) {
  Sandbox sandbox(SandboxOptions{.kept_alive = true});
  sandbox.start();
  // Kept now because wait_restarted moves daemon_pid() on to the new daemon.
  const pid_t first = sandbox.daemon_pid();
  ASSERT_EQ(sandbox.request("ping\n"), OK);

  sandbox.kill_daemon(SIGKILL);
  sandbox.wait_restarted();

  EXPECT_NE(sandbox.daemon_pid(), first);
  EXPECT_EQ(sandbox.request("ping\n"), OK);
  // A limit of zero asks once without waiting: nothing means that the new daemon is still running.
  EXPECT_EQ(sandbox.wait_exit(0ms), std::nullopt);
}

TEST_F(SandboxHarness, a_command_record_read_while_its_fake_appends_it_is_read_whole_and_one_left_cut_off_fails) {
  Sandbox sandbox;
  const std::filesystem::path log = sandbox.host("/harness/commands");
  // The length is given because the record contains NUL bytes; built from the literal alone, the
  // string would end after "1". Its 19 bytes are 2 for "1", 12 for the path, 3 for "-n", each with
  // its NUL, and 2 closing NULs. The first 9 therefore stop inside the path, at "/sbin/r".
  const std::string record("1\0/sbin/route\0-n\0\0\0", 19);
  write_file(log, record.substr(0, 9));
  // The rest is appended once the test has read the log, and found it cut off, a first time.
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // IN_CLOSE_NOWRITE reports the close of a file opened for reading only, so the event marks the
  // end of the first read by commands(). The watch has to be in place before that call, or the
  // event would be missed and the thread would block for good.
  ASSERT_GE(inotify_add_watch(watch, log.c_str(), IN_CLOSE_NOWRITE), 0);
  std::jthread fake([&] {
    // inotify may put a file name of up to 256 bytes with its NUL after the fixed part, and a read
    // into too small a buffer fails.
    char event[sizeof(inotify_event) + 256];
    if (::read(watch, event, sizeof event) <= 0) return;
    // Append mode keeps the 9 bytes already there. The temporary stream is closed at the end of
    // the statement, which writes out the remaining 10 bytes.
    std::ofstream(log, std::ios::app | std::ios::binary) << record.substr(9);
  });

  // This passes only if commands() reads the log again after finding it cut off, since the first
  // read ends before the rest is written.
  EXPECT_EQ(sandbox.commands(), (Commands{route({"-n"})}));
  // The thread reads from `watch`, so it must be done before the descriptor is closed.
  fake.join();
  ::close(watch);

  // The same cut-off record, but now nobody completes it, so commands() has to give up and throw
  // rather than return a partial command.
  write_file(log, record.substr(0, 9));
  EXPECT_THROW(sandbox.commands(), std::runtime_error);
}

// One row of a scenario table. `err` comes last and defaults to empty, so a row that leaves it out
// still demands a silent standard error.
struct FakeRun {
  std::string command;  // run by sh in the sandbox
  int status;
  std::string out;
  std::string err = {};
};

// Runs each command in turn in `sandbox`: the shared fakes keep their state
// between them, as the host does between the daemon's commands.
void expect_runs(const Sandbox& sandbox, const std::vector<FakeRun>& runs) {
  // The checks are EXPECTs, so a failing row does not stop the later ones; as those build on its
  // effects, the first failure reported is the one to look at. The trace names the row's command.
  for (const FakeRun& run : runs) {
    SCOPED_TRACE(run.command);
    const auto outcome = sandbox.run_inside({"/bin/sh", "-c", run.command});
    EXPECT_EQ(outcome.status, run.status);
    EXPECT_EQ(outcome.out, run.out);
    EXPECT_EQ(outcome.err, run.err);
  }
}

TEST_F(SandboxHarness, the_networksetup_store_answers_and_refuses_as_networksetup_does) {
  Sandbox sandbox;
  // One service without servers, one with both servers and search domains, and one disabled, which
  // the listing must mark with an asterisk.
  fake_a_mac(sandbox, {{.name = "Wi-Fi"},
                       {.name = "USB 10/100 LAN", .servers = "192.0.2.53\n", .search = "home.arpa\n"},
                       {.name = "Thunderbolt Bridge", .disabled = true}});
  // The refusals are expected on standard output with status 4, and standard error stays empty.
  const std::string not_valid = "** Error: The parameters were not valid.\n";
  const std::string unknown =
      "Ethernet is not a recognized network service.\n** Error: The parameters were not valid.\n";

  // The order of the rows is part of the test: a query after each change shows that the store kept
  // it, and "Empty" clears a list instead of storing the word. An unknown service, a missing value
  // and a surplus argument are each refused with status 4, while a verb that the fake does not
  // model, -getinfo, ends with 64.
  expect_runs(
      sandbox,
      {
          {"networksetup -listallnetworkservices", 0,
           "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nUSB 10/100 LAN\n"
           "*Thunderbolt Bridge\n"},
          {"networksetup -getdnsservers Wi-Fi", 0, "There aren't any DNS Servers set on Wi-Fi.\n"},
          {"networksetup -getdnsservers 'USB 10/100 LAN'", 0, "192.0.2.53\n"},
          {"networksetup -setdnsservers Wi-Fi 10.8.0.1 10.8.0.9", 0, ""},
          {"networksetup -getdnsservers Wi-Fi", 0, "10.8.0.1\n10.8.0.9\n"},
          {"networksetup -setdnsservers 'USB 10/100 LAN' Empty", 0, ""},
          {"networksetup -getdnsservers 'USB 10/100 LAN'", 0, "There aren't any DNS Servers set on USB 10/100 LAN.\n"},
          {"networksetup -getdnsservers Ethernet", 4, unknown},
          {"networksetup -setdnsservers Ethernet 10.8.0.1", 4, unknown},
          {"networksetup -getinfo Wi-Fi", 64, ""},
          {"networksetup -getsearchdomains Wi-Fi", 0, "There aren't any Search Domains set on Wi-Fi.\n"},
          {"networksetup -getsearchdomains 'USB 10/100 LAN'", 0, "home.arpa\n"},
          {"networksetup -setsearchdomains Wi-Fi corp.example lab", 0, ""},
          {"networksetup -getsearchdomains Wi-Fi", 0, "corp.example\nlab\n"},
          {"networksetup -setsearchdomains 'USB 10/100 LAN' Empty", 0, ""},
          {"networksetup -getsearchdomains 'USB 10/100 LAN'", 0,
           "There aren't any Search Domains set on USB 10/100 LAN.\n"},
          {"networksetup -getsearchdomains Ethernet", 4, unknown},
          {"networksetup -setsearchdomains Ethernet corp.example", 4, unknown},
          {"networksetup -setsearchdomains Wi-Fi", 4, not_valid},
          {"networksetup -getsearchdomains", 4, not_valid},
          {"networksetup -setdnsservers Wi-Fi", 4, not_valid},
          {"networksetup -getdnsservers", 4, not_valid},
          {"networksetup -getdnsservers Wi-Fi Ethernet", 4, not_valid},
      });
  // Read from outside after all the rows: Wi-Fi still has the two servers set near the start, so
  // the refused calls after that changed nothing. A cleared list reads as an empty string, not as
  // the sentence that networksetup prints.
  EXPECT_EQ(host_dns(sandbox, {{.name = "Wi-Fi"}, {.name = "USB 10/100 LAN"}}),
            (std::map<std::string, std::string>{{"Wi-Fi", "10.8.0.1\n10.8.0.9\n"}, {"USB 10/100 LAN", ""}}));
  EXPECT_EQ(host_search(sandbox, {{.name = "Wi-Fi"}, {.name = "USB 10/100 LAN"}}),
            (std::map<std::string, std::string>{{"Wi-Fi", "corp.example\nlab\n"}, {"USB 10/100 LAN", ""}}));
}

TEST_F(SandboxHarness, the_route_table_answers_gateways_and_keeps_host_routes_as_route_does) {
  Sandbox sandbox;
  fake_a_mac(sandbox, {});
  // Expected on standard error together with status 0, so a caller cannot tell this failure by the
  // exit status.
  const std::string not_in_table = "route: writing to routing socket: not in table\n";
  const auto answer = [](const std::string& gateway) {
    return "   route to: default\ndestination: default\n       mask: default\n    gateway: " + gateway +
           "\n  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n";
  };

  expect_runs(sandbox,
              {
                  {"route -n get default", 0, answer("192.0.2.1")},
                  {"route -n get -inet6 default", 0, answer("fe80::1%en0")},
                  {"echo 192.0.2.254 >/harness/gateway; route -n get default", 0, answer("192.0.2.254")},
                  {": >/harness/gateway6; route -n get -inet6 default", 0, "", not_in_table},
                  {"route -nq add -host 203.0.113.7 192.0.2.1", 0, ""},
                  {"route -nq add -inet6 -host 2001:db8::7 fe80::1%en0", 0, ""},
                  {"cat /harness/host-routes", 0, "203.0.113.7\n2001:db8::7\n"},
                  {"route -nq delete -host 203.0.113.7", 0, ""},
                  {"route -nq delete -host 203.0.113.7", 0, "delete host 203.0.113.7: not in table\n", not_in_table},
                  {"route -nq delete -inet6 -host 2001:db8::7", 0, ""},
                  {"cat /harness/host-routes", 0, ""},
              });
}

// For an address without a host route macOS answers the route that covers
// it: the tunnel's split route (interface, no gateway line), else the default
// route; "not in table" only when nothing does.
TEST_F(SandboxHarness, the_route_table_answers_an_address_with_the_route_that_covers_it_as_route_does) {
  Sandbox sandbox;
  fake_a_mac(sandbox, {});
  const std::string not_in_table = "route: writing to routing socket: not in table\n";
  // The answer for an interface route: it has no gateway line, so a reader that looks for one must
  // cope with its absence.
  const auto split = [](const std::string& address, const std::string& destination, const std::string& mask) {
    return "   route to: " + address + "\ndestination: " + destination + "\n       mask: " + mask +
           "\n  interface: utun7\n      flags: <UP,DONE,STATIC>\n";
  };
  const auto by_default = [](const std::string& address) {
    return "   route to: " + address + "\ndestination: default\n       mask: default\n    gateway: 192.0.2.1\n" +
           "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n";
  };
  // A host route's answer has a gateway but no mask line, and HOST among its flags.
  const std::string by_host_route =
      "   route to: 203.0.113.7\ndestination: 203.0.113.7\n    gateway: 192.0.2.1\n"
      "  interface: en0\n      flags: <UP,GATEWAY,HOST,DONE,STATIC>\n";

  expect_runs(sandbox,
              {
                  {": >/harness/gateway; route -n get 203.0.113.7", 0, "", not_in_table},
                  {"rm /harness/gateway; route -n get 203.0.113.7", 0, by_default("203.0.113.7")},
                  {"route -nq add -host 203.0.113.7 192.0.2.1", 0, ""},
                  {"route -n get 203.0.113.7", 0, by_host_route},
                  {"route -nq add -net 0.0.0.0/1 -interface utun7", 0, ""},
                  {"route -nq add -net 128.0.0.0/1 -interface utun7", 0, ""},
                  {"route -nq add -inet6 ::/1 -interface utun7", 0, ""},
                  {"route -nq add -inet6 8000::/1 -interface utun7", 0, ""},
                  {"route -n get 203.0.113.7", 0, by_host_route},
                  {"route -nq delete -host 203.0.113.7", 0, ""},
                  {"route -n get 203.0.113.7", 0, split("203.0.113.7", "128.0.0.0", "128.0.0.0")},
                  {"route -n get 10.0.0.1", 0, split("10.0.0.1", "default", "128.0.0.0")},
                  {"route -n get -inet6 2001:db8::7", 0, split("2001:db8::7", "::", "8000::")},
                  {"route -n get -inet6 fe80::9", 0, split("fe80::9", "8000::", "8000::")},
                  {"route -n get default", 0, by_default("default")},
              });
}

// netstat -rn lists what the route fake keeps, one family at a time, in the
// columns of netstat.tproj/route.c; what it does not model it refuses. Asked
// by the path the daemon uses: Debian's own netstat comes first on PATH.
TEST_F(SandboxHarness, the_netstat_table_lists_the_route_tables_routes_as_netstat_does) {
  Sandbox sandbox;
  fake_a_mac(sandbox, {});
  // `width` is that of the first two columns, 18 for IPv4 and 39 for IPv6. The longest row used
  // here takes 113 bytes with its line feed, well within the buffer.
  const auto row = [](int width, const std::string& destination, const std::string& gateway, const std::string& flags,
                      const std::string& netif) {
    char line[256];
    std::snprintf(line, sizeof line, "%-*s %-*s %-10s %14s %6s\n", width, destination.c_str(), width, gateway.c_str(),
                  flags.c_str(), netif.c_str(), "");
    return std::string(line);
  };
  // The header's last column is "Expire", not blank.
  const auto v4 = [&](const std::string& rows) {
    std::string header = row(18, "Destination", "Gateway", "Flags", "Netif");
    // A row ends in six blanks and a line feed; these 7 bytes are exchanged for the 7 of
    // "Expire\n", so the columns before them stay aligned.
    header.replace(header.size() - 7, 7, "Expire\n");
    return "Routing tables\n\nInternet:\n" + header + rows;
  };
  const auto v6 = [&](const std::string& rows) {
    std::string header = row(39, "Destination", "Gateway", "Flags", "Netif");
    header.replace(header.size() - 7, 7, "Expire\n");
    return "Routing tables\n\nInternet6:\n" + header + rows;
  };
  const std::string usage = "usage: netstat [-AaLlnW] [-f address_family | -p protocol]\n";

  expect_runs(sandbox,
              {
                  {"/usr/sbin/netstat -rn -f inet", 0, v4(row(18, "default", "192.0.2.1", "UGScg", "en0"))},
                  {"/usr/sbin/netstat -rn -f inet6", 0, v6(row(39, "default", "fe80::1%en0", "UGScg", "en0"))},
                  {"route -nq add -host 203.0.113.7 192.0.2.1; route -nq add -inet6 -host 2001:db8::7 fe80::1%en0; "
                   "route -nq add -net 0.0.0.0/1 -interface utun7; route -nq add -inet6 ::/1 -interface utun7; "
                   "echo 192.0.2.254 >/harness/gateway; /usr/sbin/netstat -rn -f inet",
                   0,
                   v4(row(18, "default", "192.0.2.254", "UGScg", "en0") + row(18, "203.0.113.7", "192.0.2.1", "UGHS", "en0") +
                      row(18, "0/1", "link#20", "UCS", "utun7"))},
                  {": >/harness/gateway6; /usr/sbin/netstat -rn -f inet6", 0,
                   v6(row(39, "2001:db8::7", "fe80::1%en0", "UGHS", "en0") + row(39, "::/1", "link#20", "UCS", "utun7"))},
                  {"/usr/sbin/netstat -rn", 1, "", usage},
                  {"/usr/sbin/netstat -rn -f link", 1, "", usage},
                  {"/usr/sbin/netstat -r -f inet", 1, "", usage},
              });
}

}  // namespace

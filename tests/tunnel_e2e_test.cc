// The tunnel's life end to end: "up ", "down" and "status" against the
// unchanged daemon in the sandbox, with the exact commands it runs, the files
// it leaves and their modes. The fakes keep each network service's DNS servers
// in /harness/dns/<service>, so a test can see what the host is left with.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tunnel.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

Commands split_routes(const std::string& interface) {
  return {route({"-nq", "add", "-net", "0.0.0.0/1", "-interface", interface}),
          route({"-nq", "add", "-net", "128.0.0.0/1", "-interface", interface}),
          route({"-nq", "add", "-inet6", "::/1", "-interface", interface}),
          route({"-nq", "add", "-inet6", "8000::/1", "-interface", interface})};
}

// POSIX has no call that only reads the mask, so it is set to 0 and put back at once. A file that
// another thread created in between would get too wide a mode.
unsigned process_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Starts the daemon over a tunnel recorded from before, whose interface wg
// still knows: it follows that tunnel. Returns the commands that requests
// cause from then on.
// `followed`: STATE_FILE holds a record, so the daemon follows the tunnel it
// finds alive (an empty or non-UTF-8 file records nothing).
Commands start_over_live_tunnel(Sandbox& sandbox, bool followed = true) {
  // Without a wg that answers, the start-up check could not find the recorded tunnel alive.
  sandbox.install_fake(HOMEBREW_BIN, "wg");
  sandbox.start();
  // Answered only once the start-up check is over.
  EXPECT_EQ(sandbox.request("ping\n"), OK);
  // The monitor starts on its own time. If the list were taken before it, its command would turn
  // up later among those the test blames on its request.
  if (followed) sandbox.wait_for_monitors(1);
  return sandbox.commands();
}

class TunnelE2e : public SandboxTest {};

// The whole of a successful bring-up in one place: the commands, then the files and modes, then
// the DNS servers of the host. The other tests mostly check one departure from it.
TEST_F(TunnelE2e, up_tears_down_then_starts_configures_routes_and_overrides_dns_in_order) {
  Sandbox sandbox;
  prepare_host(sandbox);
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request(FULL_CONF)), OK);
  sandbox.wait_for_monitors(1);

  const Commands expected = Commands{PKILL,
                                     START_WIREGUARD_GO,
                                     setconf("utun7"),
                                     ifconfig({"utun7", "inet", "10.8.0.2/32", "10.8.0.2", "alias"}),
                                     ifconfig({"utun7", "inet6", "add", "fd00::2/128"}),
                                     ifconfig({"utun7", "mtu", "1280", "up"}),
                                     show_endpoints("utun7"),
                                     route({"-n", "get", "default"}),
                                     route({"-nq", "add", "-host", "203.0.113.7", "192.0.2.1"})} +
                            split_routes("utun7") + set_dns_commands(HOST_SERVICES, {"10.8.0.1", "10.8.0.9"}) +
                            Commands{MONITOR};
  EXPECT_EQ(requested(sandbox), expected);

  // Address and DNS are missing from the file: wg setconf does not know these keys and would
  // refuse it. The file holds the private key, hence the mode 0600 below.
  EXPECT_EQ(read_file(sandbox.host(CONF_FILE)),
            "[Interface]\nPrivateKey = cHJpdmF0ZQ==\n\n[Peer]\nPublicKey = cHVibGlj\n"
            "Endpoint = 203.0.113.7:51820\nAllowedIPs = 0.0.0.0/0, ::/0");
  EXPECT_EQ(mode_of(sandbox.host(CONF_FILE)), 0600u);
  EXPECT_EQ(mode_of(sandbox.host(STATE_DIR)), 0755u);
  const std::string state = read_file(sandbox.host(STATE_FILE));
  // The first two lines are the interface and the endpoint, then comes an entry for each service.
  // "Empty" is the word networksetup takes to clear a list, so a saved value can be handed back as
  // it stands. There is no "unfinished" entry, as the bring-up ran to its end.
  EXPECT_EQ(state_file(state),
            (StateFile{"utun7\n203.0.113.7\n",
                       {"Wi-Fi\tEmpty", "USB 10/100 LAN\t192.0.2.53 192.0.2.54", "Thunderbolt Bridge\t198.51.100.1"}}))
      << state;
  // A new state file gets the usual 0666 less the umask, so with a mask of 022 it is 0644. This
  // counts on the daemon running under the same mask as the test.
  EXPECT_EQ(mode_of(sandbox.host(STATE_FILE)), 0666u & ~process_umask());
  // The gateway of the host route and the tunnel's servers, for following the network.
  EXPECT_EQ(read_file(sandbox.host(FOLLOW_FILE)), "192.0.2.1\n10.8.0.1\n10.8.0.9\nroute 203.0.113.7 192.0.2.1\n");
  // Nothing else: no temporary state file is left behind.
  EXPECT_EQ(entries_of(sandbox.host(STATE_DIR)),
            (std::set<std::string>{"zelto.conf", "state.json", "utun.name", "follow.txt"}));
  // The disabled services in the list, if it has them, are held to the same result: whatever
  // HOST_SERVICES names has the tunnel's servers now.
  for (const auto& [service, servers] : host_dns(sandbox, HOST_SERVICES)) {
    EXPECT_EQ(servers, "10.8.0.1\n10.8.0.9\n") << service;
  }
}

TEST_F(TunnelE2e, up_without_dns_endpoint_or_valid_mtu_touches_no_service) {
  struct Case {
    std::string mtu_line;
    std::string mtu;
  };
  // No line and an empty value both give 1280. The key may be in lower case, and "+1380" reaches
  // ifconfig as 1380.
  const Case cases[] = {{"", "1280"}, {"MTU = 1420\n", "1420"}, {"MTU =\n", "1280"}, {"mtu = +1380\n", "1380"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu_line);
    Sandbox sandbox;
    prepare_host(sandbox);
    sandbox.start();

    EXPECT_EQ(sandbox.request(up_request("[Interface]\nAddress = 10.8.0.2\n" + c.mtu_line)), OK);
    sandbox.wait_for_monitors(1);

    // The address has no prefix and is passed on without one. The default gateway is asked for
    // even though there is no endpoint, but no host route follows.
    EXPECT_EQ(requested(sandbox), (Commands{PKILL, START_WIREGUARD_GO, setconf("utun7"),
                                            ifconfig({"utun7", "inet", "10.8.0.2", "10.8.0.2", "alias"}),
                                            ifconfig({"utun7", "mtu", c.mtu, "up"}), show_endpoints("utun7"),
                                            route({"-n", "get", "default"})} +
                                   split_routes("utun7") + Commands{MONITOR}));
    // The empty second line stands for "no endpoint", and with no DNS in the configuration no
    // service entry comes after it.
    EXPECT_EQ(read_file(sandbox.host(STATE_FILE)), "utun7\n\n");
    EXPECT_EQ(host_dns(sandbox, HOST_SERVICES), dns_of(HOST_SERVICES));
  }
}

TEST_F(TunnelE2e, an_ipv6_endpoint_gets_its_host_route_through_the_ipv6_gateway_and_loses_it_on_down) {
  Sandbox sandbox;
  prepare_host(sandbox, {});
  sandbox.start();

  // No [Interface] header precedes the Address line, and it counts all the same. The brackets
  // around the endpoint belong to the host-and-port form and are gone in the route commands.
  EXPECT_EQ(sandbox.request(up_request("Address = fd00::2/64\n[Peer]\nEndpoint = [2001:db8::7]:51820\n")), OK);
  sandbox.wait_for_monitors(1);
  EXPECT_EQ(sandbox.request("down\n"), OK);

  // IPv6 has its own default gateway, so the query and the routes carry -inet6. The gateway is
  // link-local and needs its zone, %en0, to mean anything. The delete names the address alone,
  // without a gateway.
  EXPECT_EQ(
      requested(sandbox),
      (Commands{PKILL, START_WIREGUARD_GO, setconf("utun7"), ifconfig({"utun7", "inet6", "add", "fd00::2/64"}),
                ifconfig({"utun7", "mtu", "1280", "up"}), show_endpoints("utun7"),
                route({"-n", "get", "-inet6", "default"}),
                route({"-nq", "add", "-inet6", "-host", "2001:db8::7", "fe80::1%en0"})} +
       split_routes("utun7") + Commands{MONITOR, PKILL, route({"-nq", "delete", "-inet6", "-host", "2001:db8::7"})}));
}

TEST_F(TunnelE2e, an_endpoint_without_a_default_gateway_gets_no_host_route) {
  Sandbox sandbox;
  prepare_host(sandbox, {});
  // The second argument is "get" in "route -n get default", so the query fails while the adds and
  // the monitor succeed.
  sandbox.script("route",
                 R"([ "$2" = get ] && { echo 'route: writing to routing socket: not in table' >&2; exit 1; }; true)");
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request("Address = 10.8.0.2/24\n[Peer]\nEndpoint = 203.0.113.7:51820\n")), OK);
  sandbox.wait_for_monitors(1);

  // After the failed query there is no "add -host", yet the split routes are still added and the
  // network is followed.
  EXPECT_EQ(only(requested(sandbox), ROUTE_TOOL),
            Commands{route({"-n", "get", "default"})} + split_routes("utun7") + Commands{MONITOR});
  // The endpoint is on record although it got no route: the record is written before the first
  // route command.
  EXPECT_EQ(read_file(sandbox.host(STATE_FILE)), "utun7\n203.0.113.7\n");
}

TEST_F(TunnelE2e, a_second_up_restores_the_first_tunnels_dns_and_route_before_building_the_new_one) {
  Sandbox sandbox;
  prepare_host(sandbox);
  sandbox.start();
  ASSERT_EQ(sandbox.request(up_request(FULL_CONF)), OK);
  sandbox.wait_for_monitors(1);
  // The number of commands so far marks where the second bring-up starts in the list.
  const std::size_t first = requested(sandbox).size();

  EXPECT_EQ(sandbox.request(up_request("Address = 10.9.0.2/32\nDNS = 10.9.0.1\n[Peer]\nEndpoint = 198.51.100.9:1\n")),
            OK);
  sandbox.wait_for_monitors(2);

  const Commands all = requested(sandbox);
  const Commands second(all.begin() + static_cast<long>(first), all.end());
  // The slices and indexes below reach as far as the fifth command, so a shorter list has to end
  // the test here.
  ASSERT_GE(second.size(), 5u);
  EXPECT_EQ(second[0], PKILL);
  // The restores follow the saved entries, whose order is free.
  EXPECT_EQ(restores_of(Commands(second.begin() + 1, second.begin() + 4)),
            (std::multiset<std::string>{"Wi-Fi|Empty", "USB 10/100 LAN|192.0.2.53|192.0.2.54",
                                        "Thunderbolt Bridge|198.51.100.1"}));
  // The old endpoint is taken from the record of the first tunnel. The new configuration does not
  // mention it.
  EXPECT_EQ(second[4], route({"-nq", "delete", "-host", "203.0.113.7"}));
  EXPECT_EQ(
      Commands(second.begin() + 5, second.end()),
      (Commands{START_WIREGUARD_GO, setconf("utun7"), ifconfig({"utun7", "inet", "10.9.0.2/32", "10.9.0.2", "alias"}),
                ifconfig({"utun7", "mtu", "1280", "up"}), show_endpoints("utun7"), route({"-n", "get", "default"}),
                route({"-nq", "add", "-host", "198.51.100.9", "192.0.2.1"})} +
       split_routes("utun7") + set_dns_commands(HOST_SERVICES, {"10.9.0.1"}) + Commands{MONITOR}));
  // What the second tunnel saved is the host's own setting, not the first tunnel's servers.
  EXPECT_EQ(state_file(read_file(sandbox.host(STATE_FILE))),
            (StateFile{"utun7\n198.51.100.9\n",
                       {"Wi-Fi\tEmpty", "USB 10/100 LAN\t192.0.2.53 192.0.2.54", "Thunderbolt Bridge\t198.51.100.1"}}));
}

// One way for "up " to fail. A case without after_teardown fails before a wireguard-go has run, so
// the two tear-downs stand next to each other.
struct UpFailure {
  const char* name;
  // A plain function pointer, so a lambda given here cannot capture. Null means that the
  // configuration alone causes the failure.
  void (*prepare)(Sandbox&) = nullptr;  // what goes wrong, beyond the configuration
  std::string conf;
  std::string error;
  Commands after_teardown = {};  // what runs between the first tear-down and the last
};

std::string addresses(int count) {
  std::string line = "Address =";
  for (int i = 0; i < count; ++i) line += " 10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
  return line + "\n";
}

TEST_F(TunnelE2e, every_failing_step_stops_with_its_error_text_and_leaves_the_host_as_down_does) {
  // The text ends inside a [Peer] section. The first case appends one more Address line there, and
  // its inet6 command shows that such a line counts wherever it stands.
  const std::string two_v4 = "Address = 10.8.0.2/32, 10.8.0.3/32\nDNS = 10.8.0.1\n[Peer]\nEndpoint = 203.0.113.7:1\n";
  // The expected commands of a case show how far it came. In the first one the addresses, the MTU
  // and the endpoint query are done and the record fails, because a directory occupies the path of
  // the temporary file. No case gets as far as a route or a DNS change.
  const UpFailure cases[] = {
      {.name = "the first state record cannot be written",
       .prepare = [](Sandbox& s) { fs::create_directories(s.host(STATE_TEMP_FILE)); },
       .conf = two_v4 + "Address = fd00::2/64\n",
       .error = "состояние: " + os_error(EEXIST),
       .after_teardown = {START_WIREGUARD_GO, setconf("utun7"),
                          ifconfig({"utun7", "inet", "10.8.0.2/32", "10.8.0.2", "alias"}),
                          ifconfig({"utun7", "inet", "10.8.0.3/32", "10.8.0.3", "alias"}),
                          ifconfig({"utun7", "inet6", "add", "fd00::2/64"}), ifconfig({"utun7", "mtu", "1280", "up"}),
                          show_endpoints("utun7")}},
      {.name = "state dir is a symbolic link",
       .prepare =
           [](Sandbox& s) {
             // The link leads to a real directory, so ELOOP can only come from refusing the link,
             // not from a missing target.
             fs::create_directories(s.host("/Library/Application Support/elsewhere"));
             fs::create_directory_symlink("elsewhere", s.host(STATE_DIR));
           },
       .conf = two_v4,
       .error = "каталог: " + os_error(ELOOP)},
      {.name = "state dir owned by a user",
       .prepare =
           [](Sandbox& s) {
             fs::create_directories(s.host(STATE_DIR));
             // Whoever owns a directory can replace the files in it, whatever modes these have.
             // The daemon therefore refuses it and does not take it over.
             ASSERT_EQ(::chown(s.host(STATE_DIR).c_str(), 501, 20), 0);
           },
       .conf = two_v4,
       .error = "каталог: " + os_error(EPERM)},
      {.name = "state dir is a file",
       .prepare = [](Sandbox& s) { write_file(s.host(STATE_DIR), "file"); },
       .conf = two_v4,
       .error = "каталог: " + os_error(EEXIST)},
      // The one thing at that path that the tear-down cannot remove.
      {.name = "conf file path is a directory",
       .prepare = [](Sandbox& s) { fs::create_directories(s.host(CONF_FILE)); },
       .conf = two_v4,
       .error = "конфиг: " + os_error(EISDIR)},
      {.name = "wireguard-go missing",
       .prepare = [](Sandbox& s) { fs::remove(s.host(HOMEBREW_WIREGUARD_GO)); },
       .conf = two_v4,
       .error = "wireguard-go: " + os_error(ENOENT)},
      {
          .name = "wireguard-go exits 1",
          .prepare = [](Sandbox& s) { s.script("wireguard-go", "exit 1"); },
          .conf = two_v4,
          .error = "wireguard-go не смог создать интерфейс",
          .after_teardown = {START_WIREGUARD_GO},
      },
      {
          .name = "wireguard-go killed by a signal",
          .prepare =
              [](Sandbox& s) { s.script("wireguard-go", "printf 'utun7\\n' >\"$WG_TUN_NAME_FILE\"; kill -TERM $$"); },
          .conf = two_v4,
          .error = "wireguard-go не смог создать интерфейс",
          .after_teardown = {START_WIREGUARD_GO},
      },
      {
          .name = "no interface name file",
          .prepare = [](Sandbox& s) { s.script("wireguard-go", "true"); },
          .conf = two_v4,
          .error = "имя интерфейса: " + os_error(ENOENT),
          .after_teardown = {START_WIREGUARD_GO},
      },
      {
          .name = "interface name file is a symbolic link",
          .prepare =
              [](Sandbox& s) {
                // The file behind the link holds a good name. Had the link been followed, the
                // bring-up would have gone on with utun7.
                s.script("wireguard-go", R"(echo utun7 >/harness/name; ln -s /harness/name "$WG_TUN_NAME_FILE")");
              },
          .conf = two_v4,
          .error = "имя интерфейса: " + os_error(ELOOP),
          .after_teardown = {START_WIREGUARD_GO},
      },
      {
          .name = "interface name not UTF-8",
          .prepare = [](Sandbox& s) { s.script("wireguard-go", R"(printf 'utun\377\n' >"$WG_TUN_NAME_FILE")"); },
          .conf = two_v4,
          .error = "имя интерфейса: stream did not contain valid UTF-8",
          .after_teardown = {START_WIREGUARD_GO},
      },
      {
          .name = "wg setconf fails",
          .prepare = [](Sandbox& s) { s.script("wg", "echo \"Line unrecognized: \\`Table = off'\" >&2; exit 1"); },
          .conf = two_v4,
          .error = "/opt/homebrew/bin/wg setconf: Line unrecognized: `Table = off'",
          .after_teardown = {START_WIREGUARD_GO, setconf("utun7")},
      },
      {
          .name = "empty interface name reaches wg",
          .prepare =
              [](Sandbox& s) {
                // The file exists but its content trims to nothing. That is not an error of its
                // own: wg is run with an empty name, and its refusal is what the user gets to see.
                s.script("wireguard-go", R"(printf ' \n' >"$WG_TUN_NAME_FILE")");
                s.script("wg", "echo 'Unable to access interface: No such device' >&2; exit 1");
              },
          .conf = two_v4,
          .error = "/opt/homebrew/bin/wg setconf: Unable to access interface: No such device",
          .after_teardown = {START_WIREGUARD_GO, setconf("")},
      },
      {
          .name = "second IPv4 address rejected",
          .prepare =
              [](Sandbox& s) {
                s.script("ifconfig", R"([ "$3" = 10.8.0.3/32 ] && { echo '  bad  ' >&2; exit 1; }; true)");
              },
          .conf = two_v4,
          .error = "/sbin/ifconfig utun7: bad",
          .after_teardown = {START_WIREGUARD_GO, setconf("utun7"),
                             ifconfig({"utun7", "inet", "10.8.0.2/32", "10.8.0.2", "alias"}),
                             ifconfig({"utun7", "inet", "10.8.0.3/32", "10.8.0.3", "alias"})},
      },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    prepare_host(sandbox);
    // These fakes leave a process running until pkill ends it. Without them the check below that
    // none is left would hold for nothing.
    sandbox.script("wireguard-go", WIREGUARD_GO_SERVING);
    sandbox.script("pkill", PKILL_SIGNALS);
    // This runs after the common scripts so that a case can replace them, and before the start so
    // that the daemon meets the prepared host.
    if (c.prepare) c.prepare(sandbox);
    sandbox.start();

    EXPECT_EQ(sandbox.request(up_request(c.conf)), error_reply(c.error));

    // One tear-down clears the way before the first step and one cleans up after the failure.
    // There is no route or networksetup command in any case.
    EXPECT_EQ(requested(sandbox), Commands{PKILL} + c.after_teardown + Commands{PKILL});
    for (const std::string& file : {STATE_FILE, TUN_NAME_FILE, FOLLOW_FILE}) {
      EXPECT_FALSE(fs::exists(sandbox.host(file))) << file;
    }
    // In one case a directory stands at this path and stays there, so the test asks for a regular
    // file, not for existence.
    EXPECT_FALSE(fs::is_regular_file(sandbox.host(CONF_FILE)));
    EXPECT_EQ(host_dns(sandbox, HOST_SERVICES), dns_of(HOST_SERVICES));
    // pkill only sends a signal, so the process may outlive the reply by a moment.
    EXPECT_TRUE(eventually([&] { return processes_running(sandbox, "wireguard-go-utun7") == 0; }, WAIT_LIMIT));
    EXPECT_EQ(sandbox.request("status\n"), DOWN_STATUS);
  }
}

// Changes the first occurrence alone. If `from` is not in the text, find gives npos and replace
// throws std::out_of_range, so a case that no longer fits FULL_CONF cannot pass unnoticed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

TEST_F(TunnelE2e, a_configuration_refused_from_its_text_leaves_the_earlier_tunnel_and_the_host_as_they_were) {
  using namespace std::string_literals;
  // One server, corp.example, and lab0 to lab62 make 65 entries. The 64 blanks in a row form one
  // separator and add no entries. FULL_CONF has a DNS line of its own, whose entries come on top.
  const std::string sixty_five_dns = "DNS = 10.8.0.1" + std::string(64, ' ') + "corp.example" + [] {
    std::string more;
    for (int i = 0; i < 63; ++i) more += ", lab" + std::to_string(i);
    return more;
  }() + "\n";
  std::string sixty_five_peers;
  // The headers carry a comment and still open a section each. The repeated key does not make them
  // one peer.
  for (int i = 0; i < 65; ++i) sixty_five_peers += "[Peer] # " + std::to_string(i) + "\nPublicKey = cGVlcg==\n";
  struct Case {
    std::string conf;
    std::string error;
  };
  // The s suffix on the case with a zero byte is needed: a plain literal would end at that byte
  // and leave a valid address. The line numbers in the errors count from 1 over the whole text:
  // the DNS line is the fourth, and a line appended to FULL_CONF is the tenth. MTU fails when it
  // is out of range or not a whole number.
  const Case cases[] = {
      {FULL_CONF + "Table = off\n", "значение Table не поддерживается: off"},
      {FULL_CONF + "Table = 1234 # ours\n", "значение Table не поддерживается: 1234"},
      {FULL_CONF + "AllowedIPs = 0.0.0.0/0, 192.168.10.0\0/24\n"s, "нулевой байт в конфигурации"},
      {replaced(FULL_CONF, "Address", "Adress"), "в конфигурации нет адреса"},
      {replaced(FULL_CONF, "Address = 10.8.0.2/32, fd00::2/128", "Address = # 10.8.0.2/32"),
       "в конфигурации нет адреса"},
      {addresses(65) + FULL_CONF, "слишком много адресов в конфигурации"},
      {FULL_CONF + sixty_five_dns, "слишком много DNS-серверов в конфигурации"},
      {FULL_CONF + sixty_five_peers, "слишком много пиров в конфигурации"},
      {replaced(FULL_CONF, "DNS = ", "DNS "), "ключ без «=» в строке 4 конфигурации"},
      {FULL_CONF + "MTU 1400\n", "ключ без «=» в строке 10 конфигурации"},
      {FULL_CONF + "MTU = 70000\n", "значение MTU не поддерживается: 70000"},
      {FULL_CONF + "MTU = 1420.0\n", "значение MTU не поддерживается: 1420.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Sandbox sandbox;
    prepare_host(sandbox);
    sandbox.script("wireguard-go", WIREGUARD_GO_SERVING);
    sandbox.script("pkill", PKILL_SIGNALS);
    sandbox.start();
    // A live tunnel comes first, since the point is what a refused "up " does to it.
    ASSERT_EQ(sandbox.request(up_request(FULL_CONF)), OK);
    sandbox.wait_for_monitors(1);
    // Taken after the monitor has started, so that its late command is not counted against the
    // refused request.
    const Commands before = sandbox.commands();
    std::map<std::string, std::string> files;
    for (const std::string& file : {STATE_FILE, FOLLOW_FILE, CONF_FILE, TUN_NAME_FILE}) {
      files[file] = read_file(sandbox.host(file));
    }
    // The fake route keeps its host routes in this file.
    const std::string host_routes = read_file(sandbox.host("/harness/host-routes"));
    const std::map<std::string, std::string> dns = host_dns(sandbox, HOST_SERVICES);

    EXPECT_EQ(sandbox.request(up_request(c.conf)), error_reply(c.error));

    // Not even pkill ran. The text is checked before the tear-down that opens an ordinary
    // bring-up, so a typing error does not cost the user the working tunnel.
    EXPECT_EQ(since(sandbox, before), Commands{});
    for (const auto& [file, content] : files) EXPECT_EQ(read_file(sandbox.host(file)), content) << file;
    EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), host_routes);
    EXPECT_EQ(host_dns(sandbox, HOST_SERVICES), dns);
    EXPECT_EQ(processes_running(sandbox, "wireguard-go-utun7"), 1);
    // The ten characters compared are {"up":true; the numbers after them are of no interest here.
    EXPECT_EQ(sandbox.request("status\n").substr(0, 10), "{\"up\":true");
  }
}

TEST_F(TunnelE2e, table_auto_and_main_never_reach_wg) {
  // Both values ask for what the daemon does anyway, in either case of the key and with a comment
  // behind. Other values, such as off or 1234, are refused.
  for (const std::string line : {"Table = auto\n", "table = main # the default\n"}) {
    SCOPED_TRACE(line);
    Sandbox sandbox;
    prepare_host(sandbox, {});
    sandbox.start();

    EXPECT_EQ(sandbox.request(up_request("[Interface]\nAddress = 10.8.0.2\n" + line + "PrivateKey = k\n")), OK);

    // Address and Table are dropped and PrivateKey stays. No newline follows the last line.
    EXPECT_EQ(read_file(sandbox.host(CONF_FILE)), "[Interface]\nPrivateKey = k");
  }
}

TEST_F(TunnelE2e, address_and_mtu_values_end_at_a_comment_and_skip_empty_entries) {
  Sandbox sandbox;
  prepare_host(sandbox, {});
  sandbox.start();

  // The lines hold an empty entry between two commas, a comment, a second Address line, a blank as
  // separator and a comma at the end. Four addresses must come out of this, and "me" must not be a
  // fifth.
  EXPECT_EQ(sandbox.request(up_request("Address = 10.8.0.2/32,, fd00::2/128 # me\nAddress = 10.8.0.3 10.8.0.4,\n"
                                       "MTU = 1420 # smaller for PPPoE\n")),
            OK);

  // The addresses keep the order of the text. For IPv4 the address is given twice, the second time
  // without its prefix, as the far end of the point-to-point interface.
  EXPECT_EQ(only(requested(sandbox), IFCONFIG_TOOL),
            (Commands{ifconfig({"utun7", "inet", "10.8.0.2/32", "10.8.0.2", "alias"}),
                      ifconfig({"utun7", "inet6", "add", "fd00::2/128"}),
                      ifconfig({"utun7", "inet", "10.8.0.3", "10.8.0.3", "alias"}),
                      ifconfig({"utun7", "inet", "10.8.0.4", "10.8.0.4", "alias"}),
                      ifconfig({"utun7", "mtu", "1420", "up"})}));
}

// A service with search domains of its own and one with servers of its own.
const std::vector<Service> SEARCH_SERVICES = {
    {.name = "Wi-Fi", .search = "home.arpa\n"},
    {.name = "USB 10/100 LAN", .servers = "192.0.2.53\n"},
};

// DNS lines and what must be made of them: entries that are addresses become servers, valid names
// become search domains. An empty list means that this kind of setting is neither asked for nor
// changed.
struct DnsLineCase {
  const char* name;
  std::string lines;
  Args servers;
  Args domains;
};

// What set_dns runs for `c`: the listing, the queries of each service, then
// (once recorded) its servers and then its search domains.
Commands dns_commands(const DnsLineCase& c) {
  // With nothing usable in the lines, not even the listing of the services is run.
  if (c.servers.empty() && c.domains.empty()) return {};
  Commands out = {LIST_SERVICES};
  // Two loops over the services, not one: the queries are all done before the first change,
  // because the old values have to be on record by then.
  for (const auto& service : SEARCH_SERVICES) {
    if (!c.servers.empty()) out.push_back(networksetup({"-getdnsservers", service.name}));
    if (!c.domains.empty()) out.push_back(networksetup({"-getsearchdomains", service.name}));
  }
  for (const auto& service : SEARCH_SERVICES) {
    for (const auto& [option, values] : {std::pair{"-setdnsservers", c.servers}, {"-setsearchdomains", c.domains}}) {
      if (values.empty()) continue;
      Args change = {option, service.name};
      change.insert(change.end(), values.begin(), values.end());
      out.push_back(networksetup(change));
    }
  }
  return out;
}

std::string one_a_line(const Args& values) {
  std::string out;
  for (const auto& value : values) out += value + "\n";
  return out;
}

TEST_F(TunnelE2e, dns_lines_set_servers_and_search_domains_record_both_and_down_restores_both) {
  // Entries that are neither an address nor a valid name are dropped without an error: a leading
  // dash, an underscore, an address with a prefix, letters outside ASCII. What is kept is passed
  // on as written, so FD00::1 stays in capitals.
  const DnsLineCase cases[] = {
      {"servers only", "DNS = 10.8.0.1, 10.8.0.9\n", {"10.8.0.1", "10.8.0.9"}, {}},
      {"search domains only", "DNS = corp.example, intranet\n", {}, {"corp.example", "intranet"}},
      {"mixed", "DNS = 10.8.0.1, corp.example, fd00::53\n", {"10.8.0.1", "fd00::53"}, {"corp.example"}},
      {"IPv6 servers", "DNS = 2001:db8::53, FD00::1\n", {"2001:db8::53", "FD00::1"}, {}},
      {"invalid names only", "DNS = -corp.example, corp_example, 10.8.0.1/32, caf\xC3\xA9.example\n", {}, {}},
      {"invalid names beside a server", "DNS = 10.8.0.1, -setdnsservers, a_b\n", {"10.8.0.1"}, {}},
      {"a comment", "DNS = 10.8.0.1 # corp.example, lab\n", {"10.8.0.1"}, {}},
      {"blanks and empty entries",
       "DNS = 10.8.0.1  10.8.0.9\tcorp.example ,, lab,\n",
       {"10.8.0.1", "10.8.0.9"},
       {"corp.example", "lab"}},
      {"two lines", "DNS = corp.example\ndns = 10.8.0.1\n", {"10.8.0.1"}, {"corp.example"}},
  };
  // What the host had before, as servers and search domains. A setting without a value is saved as
  // "Empty".
  const std::map<std::string, std::pair<std::string, std::string>> saved = {
      {"Wi-Fi", {"Empty", "home.arpa"}}, {"USB 10/100 LAN", {"192.0.2.53", "Empty"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    prepare_host(sandbox, SEARCH_SERVICES);
    sandbox.start();

    ASSERT_EQ(sandbox.request(up_request("Address = 10.8.0.2/32\n" + c.lines)), OK);

    EXPECT_EQ(only(requested(sandbox), NETWORKSETUP_TOOL), dns_commands(c));
    std::multiset<std::string> entries;
    for (const auto& [service, values] : saved) {
      // A tab separates the service from its servers and the byte 1F separates it from its search
      // domains, so one service can have a record of each kind. Only the kinds that the tunnel
      // changes are recorded.
      if (!c.servers.empty()) entries.insert(service + "\t" + values.first);
      if (!c.domains.empty()) entries.insert(service + "\x1F" + values.second);
    }
    EXPECT_EQ(state_file(read_file(sandbox.host(STATE_FILE))), (StateFile{"utun7\n\n", entries}));
    for (const auto& service : SEARCH_SERVICES) {
      // A kind of setting that the lines leave out must still have the host's own value while the
      // tunnel is up.
      EXPECT_EQ(host_dns(sandbox, SEARCH_SERVICES)[service.name],
                c.servers.empty() ? service.servers : one_a_line(c.servers));
      EXPECT_EQ(host_search(sandbox, SEARCH_SERVICES)[service.name],
                c.domains.empty() ? service.search : one_a_line(c.domains));
    }

    const Commands before = sandbox.commands();
    ASSERT_EQ(sandbox.request("down\n"), OK);

    std::multiset<std::string> restores;
    // The expected restores mirror the records, with "search " in front of the runs that set
    // search domains. They go into a multiset because their order is free.
    for (const auto& [service, values] : saved) {
      if (!c.servers.empty()) restores.insert(service + "|" + values.first);
      if (!c.domains.empty()) restores.insert("search " + service + "|" + values.second);
    }
    EXPECT_EQ(restores_of(only(since(sandbox, before), NETWORKSETUP_TOOL)), restores);
    // Both kinds are compared, also where just one was changed: the tear-down must not clear a
    // setting that it has no record of.
    EXPECT_EQ(host_dns(sandbox, SEARCH_SERVICES), dns_of(SEARCH_SERVICES));
    EXPECT_EQ(host_search(sandbox, SEARCH_SERVICES), search_of(SEARCH_SERVICES));
  }
}

TEST_F(TunnelE2e, a_tunnel_up_is_logged_in_one_line_of_counts_without_the_configuration) {
  Sandbox sandbox;
  prepare_host(sandbox);
  sandbox.start();

  // The added line is a second DNS line. Its name is counted as a search domain, apart from the
  // two servers of FULL_CONF.
  ASSERT_EQ(sandbox.request(up_request(FULL_CONF + "DNS = corp.example\n")), OK);
  // One more request answered means that the daemon is done with "up ", so the line can be looked
  // for.
  ASSERT_EQ(sandbox.request("ping\n"), OK);

  const std::string log = sandbox.daemon_stderr();
  EXPECT_NE(log.find(" info tunnel up: interface utun7, endpoint 203.0.113.7, 2 addresses, 2 DNS servers, "
                     "1 search domains, 1 peers\n"),
            std::string::npos)
      << log;
  // These are the two keys of the configuration. The log line may name the interface and the
  // endpoint, but it must not carry keys.
  for (const char* secret : {"cHJpdmF0ZQ==", "cHVibGlj"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(TunnelE2e, a_failed_up_makes_the_state_dir_0755_and_leaves_no_file_in_it) {
  Sandbox sandbox;
  prepare_host(sandbox);
  fs::create_directories(sandbox.host(STATE_DIR));
  // A mode that differs from the expected one, so that 0755 at the end proves a change. The
  // directory is put in order before wireguard-go runs, so the failure does not prevent it.
  fs::permissions(sandbox.host(STATE_DIR), fs::perms(0700));
  sandbox.start();

  sandbox.script("wireguard-go", "exit 1");
  EXPECT_EQ(sandbox.request(up_request("Address = 10.8.0.2\n[Peer]\nEndpoint = 203.0.113.7:1\n")),
            error_reply("wireguard-go не смог создать интерфейс"));

  EXPECT_EQ(mode_of(sandbox.host(STATE_DIR)), 0755u);
  // The configuration was already written when wireguard-go failed. The tear-down has to remove
  // it, as it may hold a private key.
  EXPECT_EQ(entries_of(sandbox.host(STATE_DIR)), std::set<std::string>{});
}

TEST_F(TunnelE2e, wg_loads_a_private_conf_file_holding_only_the_lines_for_wg) {
  Sandbox sandbox;
  prepare_host(sandbox, {});
  // The third argument of "wg setconf utun7 FILE" is the file. The fake looks at it during the
  // call, since what counts is its mode and content at the moment wg reads it. The closing "true"
  // lets the other wg calls succeed.
  sandbox.script(
      "wg", R"([ "$1" = setconf ] && { stat -c %a "$3" >/harness/conf-mode; cat "$3" >/harness/conf-seen; }; true)");
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request("Address = 10.8.0.2\nPrivateKey = k\nPostUp = x\n  \n")), OK);

  EXPECT_EQ(read_file(sandbox.host("/harness/conf-mode")), "600\n");
  // PostUp is a command line meant for wg-quick. It is neither run nor passed on. The line of
  // blanks does no harm to wg and stays.
  EXPECT_EQ(read_file(sandbox.host("/harness/conf-seen")), "PrivateKey = k\n  ");
}

TEST_F(TunnelE2e, an_ipv6_address_that_ifconfig_rejects_is_passed_over) {
  Sandbox sandbox;
  prepare_host(sandbox, {});
  // Fails just the calls of the form "ifconfig utun7 inet6 add". A host with IPv6 switched off
  // must still get its tunnel, whereas a rejected IPv4 address stops the bring-up.
  sandbox.script("ifconfig", R"([ "$2" = inet6 ] && exit 1; true)");
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request("Address = fd00::2/64, 10.8.0.2/24\n")), OK);

  // The rejected address is tried once, and the IPv4 address and the MTU still follow.
  EXPECT_EQ(only(requested(sandbox), IFCONFIG_TOOL),
            (Commands{ifconfig({"utun7", "inet6", "add", "fd00::2/64"}),
                      ifconfig({"utun7", "inet", "10.8.0.2/24", "10.8.0.2", "alias"}),
                      ifconfig({"utun7", "mtu", "1280", "up"})}));
  EXPECT_EQ(read_file(sandbox.host(STATE_FILE)), "utun7\n\n");
}

// A state file as it may be found on disk, and what "down" makes of it.
struct DownCase {
  const char* name;
  std::optional<std::string> state = std::nullopt;  // STATE_FILE bytes, or no file
  std::multiset<std::string> restores = {};         // "service|server|server..." of each networksetup run
  Commands route = {};
  // When this is false the daemon does not follow the tunnel, so no monitor starts and the helper
  // must not wait for one.
  bool recorded = true;  // the bytes read as a state
};

TEST_F(TunnelE2e, down_replays_the_saved_state_and_removes_the_three_files) {
  // A missing or blank value restores "Empty", a later line for the same service wins over an
  // earlier one, and a line in an unknown form is skipped. One bad UTF-8 byte makes the whole file
  // count as absent. The literal is split after \x1F because a hex escape takes in as many hex
  // digits as follow, and the c of "corp" is one.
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
    // front() and the iterators below need at least one command.
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), PKILL);
    // With two restores, commands 1 and 2 are the restores and the rest must be the route. The min
    // keeps the end inside the list when fewer commands ran, so that the comparison fails and
    // nothing is read past the end.
    const auto restores_end = commands.begin() + static_cast<long>(std::min(commands.size(), 1 + c.restores.size()));
    EXPECT_EQ(restores_of(Commands(commands.begin() + 1, restores_end)), c.restores);
    EXPECT_EQ(Commands(restores_end, commands.end()), c.route);
    EXPECT_EQ(entries_of(sandbox.host(STATE_DIR)), std::set<std::string>{});
  }
}

TEST_F(TunnelE2e, an_endpoint_address_that_would_carry_the_tunnels_own_traffic_stops_up_before_any_change) {
  struct Case {
    std::string shown;    // the endpoint `wg show IF endpoints` prints
    std::string address;  // as the error names it
  };
  // Loopback, an IPv4 address in IPv6 form, broadcast, a DNS server of the tunnel and the tunnel's
  // own address. A host route for the DNS server, for example, would take its queries past the
  // tunnel.
  const Case cases[] = {
      {"127.0.0.1:51820", "127.0.0.1"},
      {"[::ffff:203.0.113.7]:51820", "::ffff:203.0.113.7"},
      {"255.255.255.255:51820", "255.255.255.255"},
      {"10.8.0.9:53", "10.8.0.9"},     // one of the configuration's DNS servers
      {"[fd00::2]:51820", "fd00::2"},  // inside an Address entry
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Sandbox sandbox;
    prepare_host(sandbox);
    sandbox.script("wg", "[ \"$1\" = show ] && printf 'cHVibGlj\\t%s\\n' '" + c.shown + "'\ntrue\n");
    sandbox.start();

    EXPECT_EQ(sandbox.request(up_request(FULL_CONF)), error_reply("недопустимый адрес сервера: " + c.address));

    // The interface had to exist before wg could be asked, so some commands did run. What must be
    // missing is a change to the routes or to DNS.
    const Commands commands = requested(sandbox);
    EXPECT_EQ(only(commands, ROUTE_TOOL), Commands{});
    EXPECT_EQ(only(commands, NETWORKSETUP_TOOL), Commands{});
    EXPECT_EQ(commands.back(), PKILL);  // wireguard-go is stopped again
    EXPECT_EQ(entries_of(sandbox.host(STATE_DIR)), std::set<std::string>{});
    EXPECT_NE(sandbox.daemon_stderr().find(c.address), std::string::npos);
    EXPECT_EQ(sandbox.request("status\n"), DOWN_STATUS);
  }
}

TEST_F(TunnelE2e, down_keeps_what_it_could_not_restore_for_the_next_attempt) {
  // The sandbox has no networksetup, so starting it fails. That differs from a run that ends with
  // an error, which the next test covers.
  Sandbox sandbox(SandboxOptions{.missing = {"networksetup"}});
  fs::create_directories(sandbox.host(STATE_DIR));
  write_file(sandbox.host(CONF_FILE), "conf");
  write_file(sandbox.host(TUN_NAME_FILE), "utun4\n");
  write_file(sandbox.host(STATE_FILE), "utun4\n203.0.113.7\nWi-Fi\tEmpty\nUSB LAN\t192.0.2.53");
  const Commands before = start_over_live_tunnel(sandbox);

  EXPECT_EQ(sandbox.request("down\n"), OK);

  // networksetup could not be started: its restores are still to do, the route is done.
  EXPECT_EQ(since(sandbox, before), (Commands{PKILL, route({"-nq", "delete", "-host", "203.0.113.7"})}));
  // The endpoint line is empty now because its route is gone, and the two services are kept. With
  // "unfinished" on record, a daemon started again puts the host back and does not follow the
  // tunnel.
  EXPECT_EQ(read_file(sandbox.host(STATE_FILE)), "utun4\n\nUSB LAN\t192.0.2.53\nWi-Fi\tEmpty\nunfinished");
  // The configuration and the interface name are removed even so. Without the name "status"
  // reports the tunnel as down.
  EXPECT_EQ(entries_of(sandbox.host(STATE_DIR)), std::set<std::string>{"state.json"});
  EXPECT_EQ(sandbox.request("status\n"), DOWN_STATUS);
}

TEST_F(TunnelE2e, down_succeeds_when_every_command_fails_and_keeps_only_the_restore_that_failed) {
  Sandbox sandbox;
  // Each tool starts, prints an error and exits 1, the listing of the services included.
  for (const char* tool : {"pkill", "networksetup", "route"}) sandbox.script(tool, "echo no >&2; exit 1");
  fs::create_directories(sandbox.host(STATE_DIR));
  for (const auto& file : {CONF_FILE, TUN_NAME_FILE}) write_file(sandbox.host(file), "x");
  write_file(sandbox.host(STATE_FILE), "utun4\n203.0.113.7\nWi-Fi\tEmpty");
  const Commands before = start_over_live_tunnel(sandbox);

  EXPECT_EQ(sandbox.request("down\n"), OK);
  // The second "down" has nothing but the record kept by the first to work from.
  EXPECT_EQ(sandbox.request("down\n"), OK);

  // A restore that failed is run once more; with the listing failed too,
  // nothing says that Wi-Fi is gone, so each "down" keeps it for the next.
  const Commands restore = {networksetup({"-setdnsservers", "Wi-Fi", "Empty"}),
                            networksetup({"-setdnsservers", "Wi-Fi", "Empty"}), LIST_SERVICES};
  // The route is deleted in the first "down" only. Its failure is not kept for later, so the
  // endpoint is gone from the record and the second "down" repeats just the restore.
  EXPECT_EQ(since(sandbox, before),
            (Commands{PKILL} + restore + Commands{route({"-nq", "delete", "-host", "203.0.113.7"}), PKILL} + restore));
  EXPECT_EQ(entries_of(sandbox.host(STATE_DIR)), std::set<std::string>{"state.json"});
  EXPECT_EQ(read_file(sandbox.host(STATE_FILE)), "utun4\n\nWi-Fi\tEmpty\nunfinished");
}

TEST_F(TunnelE2e, status_is_down_without_an_interface_name_and_runs_nothing) {
  for (const std::optional<std::string>& name_file :
       {std::optional<std::string>(), std::optional<std::string>("\n"), std::optional<std::string>(" \t"),
        std::optional<std::string>("utun\xFF\n")}) {
    Sandbox sandbox;
    sandbox.install_fake(HOMEBREW_BIN, "wg");
    // With no name file the state directory is missing too, as on a host that never had a tunnel.
    if (name_file) {
      fs::create_directories(sandbox.host(STATE_DIR));
      write_file(sandbox.host(TUN_NAME_FILE), *name_file);
    }
    sandbox.start();

    EXPECT_EQ(sandbox.request("status\n"), DOWN_STATUS);
    EXPECT_EQ(requested(sandbox), Commands{});
  }
}

TEST_F(TunnelE2e, status_reports_the_first_peers_numbers_from_wg) {
  Sandbox sandbox;
  sandbox.install_fake(HOMEBREW_BIN, "wg");
  // The script prints the interface's line and two peers. The values 1, 2 and 3 of the second peer
  // must not reach the reply, neither in place of the first peer's nor added to them.
  sandbox.script("wg", R"(printf 'cHJpdmF0ZQ==\tcHVibGlj\t51820\toff\n';)"
                       R"(printf 'cGVlcg==\t(none)\t203.0.113.7:51820\t0.0.0.0/0,::/0\t4096\t+2048\t0001024\toff\r\n';)"
                       R"(printf 'b3RoZXI=\t(none)\t(none)\t10.0.0.0/8\t1\t2\t3\toff\n')");
  fs::create_directories(sandbox.host(STATE_DIR));
  write_file(sandbox.host(TUN_NAME_FILE), "utun7\n");
  sandbox.start();

  EXPECT_EQ(sandbox.request("status\n"), "{\"up\":true,\"handshake\":4096,\"rx\":2048,\"tx\":1024}\n");
  // One run of wg gives all the numbers.
  EXPECT_EQ(requested(sandbox), (Commands{{HOMEBREW_WG, {"show", "utun7", "dump"}}}));
}

TEST_F(TunnelE2e, status_reports_the_configurations_first_peer_wherever_wg_lists_it) {
  Sandbox sandbox;
  sandbox.install_fake(HOMEBREW_BIN, "wg");
  sandbox.script("wg", WG_IN_ANY_ORDER);
  write_file(sandbox.host("/harness/wg-dump"),
             "QUFBQQ==\t(none)\t203.0.113.7:51820\t0.0.0.0/0\t100\t11\t12\toff\n"
             "QkJCQg==\t(none)\t198.51.100.3:51820\t10.20.0.0/16\t200\t21\t22\toff\n"
             "Q0NDQw==\t(none)\t[2001:db8::9]:51820\t10.30.0.0/16\t300\t31\t32\toff\n");
  fs::create_directories(sandbox.host(STATE_DIR));
  write_file(sandbox.host(TUN_NAME_FILE), "utun7\n");
  // The saved configuration is what tells which peer is the first. The dump alone cannot, as wg
  // may list the peers in another order.
  write_file(sandbox.host(CONF_FILE), THREE_PEERS_CONF);
  sandbox.start();

  for (int call = 0; call < 3; ++call) {
    // The streamed call number shows in a failure which of the listings was misread.
    EXPECT_EQ(sandbox.request("status\n"), "{\"up\":true,\"handshake\":100,\"rx\":11,\"tx\":12}\n") << call;
  }
}

TEST_F(TunnelE2e, every_peers_endpoint_found_by_key_gets_a_host_route_that_down_removes) {
  Sandbox sandbox;
  prepare_host(sandbox);
  sandbox.script("wg", WG_IN_ANY_ORDER);
  // wg reports the second peer at another address than the one configured.
  write_file(sandbox.host("/harness/wg-endpoints"),
             "Q0NDQw==\t[2001:db8::9]:51820\nQUFBQQ==\t203.0.113.7:51820\nQkJCQg==\t198.51.100.30:51820\n");
  write_file(sandbox.host("/harness/wg-calls"), "1\n");  // the first listing starts with the first peer's line
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request(THREE_PEERS_CONF)), OK);
  sandbox.wait_for_monitors(1);

  // The gateway is asked for once per address family and then used for each host of that family.
  // wg lists the IPv6 peer first here, but the routes begin with the first peer of the
  // configuration. The second peer gets the address wg reports, 198.51.100.30.
  const Commands routes =
      Commands{route({"-n", "get", "default"}), route({"-nq", "add", "-host", "203.0.113.7", "192.0.2.1"}),
               route({"-nq", "add", "-host", "198.51.100.30", "192.0.2.1"}), route({"-n", "get", "-inet6", "default"}),
               route({"-nq", "add", "-inet6", "-host", "2001:db8::9", "fe80::1%en0"})} +
      split_routes("utun7") + Commands{MONITOR};
  EXPECT_EQ(only(requested(sandbox), ROUTE_TOOL), routes);
  // The first peer's address has the second line to itself. Those of the other peers are entries
  // that start with "endpoint".
  EXPECT_EQ(state_file(read_file(sandbox.host(STATE_FILE))),
            (StateFile{"utun7\n203.0.113.7\n",
                       {"endpoint 198.51.100.30", "endpoint 2001:db8::9", "Wi-Fi\tEmpty",
                        "USB 10/100 LAN\t192.0.2.53 192.0.2.54", "Thunderbolt Bridge\t198.51.100.1"}}));
  // The gateway and the DNS server come first, then a line for each host route with the gateway it
  // goes through, as the two families use different ones.
  EXPECT_EQ(read_file(sandbox.host(FOLLOW_FILE)),
            "192.0.2.1\n10.8.0.1\nroute 203.0.113.7 192.0.2.1\nroute 198.51.100.30 192.0.2.1\n"
            "route 2001:db8::9 fe80::1%en0\n");
  EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), "203.0.113.7\n198.51.100.30\n2001:db8::9\n");
  const Commands before = sandbox.commands();

  EXPECT_EQ(sandbox.request("down\n"), OK);

  // The tear-down takes the addresses from the record, so it needs no answer from wg, whose
  // interface is gone after pkill.
  EXPECT_EQ(
      only(since(sandbox, before), ROUTE_TOOL),
      (Commands{route({"-nq", "delete", "-host", "203.0.113.7"}), route({"-nq", "delete", "-host", "198.51.100.30"}),
                route({"-nq", "delete", "-inet6", "-host", "2001:db8::9"})}));
  EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), "");
  // Everything was put back, so no record is kept for another attempt.
  EXPECT_FALSE(fs::exists(sandbox.host(STATE_FILE)));
}

TEST_F(TunnelE2e, status_is_down_when_wg_fails_for_a_gone_interface) {
  Sandbox sandbox;
  sandbox.install_fake(HOMEBREW_BIN, "wg");
  sandbox.script("wg", "echo 'Unable to access interface: No such device' >&2; exit 1");
  fs::create_directories(sandbox.host(STATE_DIR));
  write_file(sandbox.host(TUN_NAME_FILE), "utun7");
  sandbox.start();

  EXPECT_EQ(sandbox.request("status\n"), DOWN_STATUS);
  EXPECT_EQ(requested(sandbox), (Commands{{HOMEBREW_WG, {"show", "utun7", "dump"}}}));
}

// A daemon restarted after a crash finds the host as the crash left it: the
// state directory and the network services' settings carry over.
void carry_host_over(const Sandbox& from, Sandbox& to) {
  // This copy does not overwrite, so it has to be made before the new daemon has written a state
  // file of its own.
  fs::copy(from.host(STATE_DIR), to.host(STATE_DIR), fs::copy_options::recursive);
  // The target has DNS files already, written by prepare_host. Without overwrite_existing the copy
  // would fail on them.
  fs::copy(from.host("/harness/dns"), to.host("/harness/dns"),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

TEST_F(TunnelE2e, down_after_the_daemon_was_killed_mid_bring_up_restores_every_changed_service) {
  const std::vector<Service> services = {
      {.name = "Wi-Fi"},
      {.name = "USB 10/100 LAN", .servers = "192.0.2.53\n192.0.2.54\n"},
      {.name = "Thunderbolt Bridge", .servers = "198.51.100.1\n"},
  };
  // One round per service, with the daemon killed just after that service got the tunnel's
  // servers.
  for (std::size_t killed_at = 0; killed_at < services.size(); ++killed_at) {
    SCOPED_TRACE(services[killed_at].name);
    Sandbox crashed;
    prepare_host(crashed, services);
    write_file(crashed.host("/harness/kill-after"), services[killed_at].name);
    crashed.start();

    // The daemon dies before it can reply, so the connection ends with nothing sent.
    EXPECT_EQ(crashed.request(up_request(FULL_CONF)), "");
    // The exit status of a process ended by SIGKILL as a shell reports it: 128 + 9 = 137.
    ASSERT_EQ(crashed.wait_exit(), 128 + SIGKILL);
    auto changed = host_dns(crashed, services);
    for (std::size_t i = 0; i < services.size(); ++i) {
      // Checks that the crash came where it was meant to. With killed_at = 1, Wi-Fi and the USB
      // service have the tunnel's servers, and Thunderbolt Bridge still has its own.
      ASSERT_EQ(changed[services[i].name], i <= killed_at ? "10.8.0.1\n10.8.0.9\n" : services[i].servers);
    }

    Sandbox restarted;
    prepare_host(restarted, services);
    // This comes after prepare_host, which would otherwise reset the services. The kill-after file
    // is not carried over, so the second daemon is left to run.
    carry_host_over(crashed, restarted);
    restarted.start();
    // The record says the bring-up never finished: although the interface is
    // still named and wg answers, the restarted daemon puts the host back at
    // once and follows nothing.
    ASSERT_TRUE(eventually([&] { return !fs::exists(restarted.host(STATE_FILE)); }, WAIT_LIMIT));
    EXPECT_EQ(restarted.request("ping\n"), OK);
    EXPECT_EQ(host_dns(restarted, services), dns_of(services));
    // One route command in all: the endpoint's route is removed, and no monitor is started.
    EXPECT_EQ(only(requested(restarted), ROUTE_TOOL), (Commands{route({"-nq", "delete", "-host", "203.0.113.7"})}));

    // The record is used up by now. A "down" from the user must still succeed and leave the
    // restored settings alone.
    EXPECT_EQ(restarted.request("down\n"), OK);
    EXPECT_EQ(host_dns(restarted, services), dns_of(services));
  }
}

// Records go by the service's name. Were the second entry queried after the first had been
// changed, it would answer with the tunnel's servers, and these would be saved as the host's.
TEST_F(TunnelE2e, a_service_listed_twice_gets_its_own_servers_back_not_the_tunnels) {
  const std::vector<Service> services = {
      {.name = "Wi-Fi", .servers = "192.0.2.10\n"},
      {.name = "Wi-Fi", .servers = "192.0.2.10\n"},
  };
  Sandbox sandbox;
  prepare_host(sandbox, services);
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request(FULL_CONF)), OK);
  EXPECT_EQ(state_file(read_file(sandbox.host(STATE_FILE))),
            (StateFile{"utun7\n203.0.113.7\n", {"Wi-Fi\t192.0.2.10"}}));
  EXPECT_EQ(sandbox.request("down\n"), OK);

  EXPECT_EQ(host_dns(sandbox, services), dns_of(services));
  // Queried and changed once; the tear-down gives the first answer back.
  EXPECT_EQ(only(requested(sandbox), NETWORKSETUP_TOOL),
            set_dns_commands({services[0]}, {"10.8.0.1", "10.8.0.9"}) +
                Commands{networksetup({"-setdnsservers", "Wi-Fi", "192.0.2.10"})});
}

TEST_F(TunnelE2e, down_removes_the_temporary_files_a_killed_save_left) {
  Sandbox sandbox;
  fs::create_directories(sandbox.host(STATE_DIR));
  // Both temporary files break off in the middle of an address, as after a kill during the write.
  // The state file beside them is whole, because a save does not touch it before the new one is
  // ready.
  write_file(sandbox.host(STATE_TEMP_FILE), "utun7\n203.0.");
  write_file(sandbox.host(FOLLOW_TEMP_FILE), "192.0.");
  write_file(sandbox.host(STATE_FILE), "utun7\n203.0.113.7\nWi-Fi\tEmpty");
  write_file(sandbox.host(TUN_NAME_FILE), "utun7\n");
  const Commands before = start_over_live_tunnel(sandbox);

  EXPECT_EQ(sandbox.request("down\n"), OK);

  // The restore comes from the whole file. The broken one has no service line and must not be used
  // in its place.
  EXPECT_EQ(only(since(sandbox, before), NETWORKSETUP_TOOL),
            (Commands{networksetup({"-setdnsservers", "Wi-Fi", "Empty"})}));
  EXPECT_EQ(entries_of(sandbox.host(STATE_DIR)), std::set<std::string>{});
}

TEST_F(TunnelE2e, a_link_left_at_the_temporary_follow_record_is_replaced_not_written_through) {
  Sandbox sandbox;
  prepare_host(sandbox);
  fs::create_directories(sandbox.host(STATE_DIR));
  write_file(sandbox.host(STATE_DIR + "/elsewhere"), "untouched\n");
  // The link's target is relative and lies in the same directory, so a write through the link
  // would show up in "elsewhere".
  fs::create_symlink("elsewhere", sandbox.host(FOLLOW_TEMP_FILE));
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request(FULL_CONF)), OK);

  EXPECT_EQ(read_file(sandbox.host(FOLLOW_FILE)), "192.0.2.1\n10.8.0.1\n10.8.0.9\nroute 203.0.113.7 192.0.2.1\n");
  EXPECT_EQ(read_file(sandbox.host(STATE_DIR + "/elsewhere")), "untouched\n");
  // symlink_status looks at the link itself. A plain exists() follows it, and would also say false
  // for a link that leads nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox.host(FOLLOW_TEMP_FILE))));
}

TEST_F(TunnelE2e, an_endpoint_host_that_route_would_read_as_an_option_gets_no_host_route) {
  Sandbox sandbox;
  prepare_host(sandbox);
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request("[Interface]\nAddress = 10.8.0.2\n[Peer]\nEndpoint = -ifscope:51820\n")), OK);
  // The host is left out of the record too, so that a later "down" does not hand "-ifscope" to
  // route either.
  EXPECT_EQ(read_file(sandbox.host(STATE_FILE)), "utun7\n\n");
  sandbox.wait_for_monitors(1);
  EXPECT_EQ(sandbox.request("down\n"), OK);

  // The list covers "up " and "down": the gateway is asked for, but no host route is added or
  // deleted.
  EXPECT_EQ(only(requested(sandbox), ROUTE_TOOL),
            Commands{route({"-n", "get", "default"})} + split_routes("utun7") + Commands{MONITOR});
}

// A data volume that fills up during "up ": the pkill of the tear-down mounts a
// small file system over the state directory (once, inside the sandbox), and
// the fake `tool` writes into it until nothing is left after `behaviour`.
void fill_state_dir_at(Sandbox& sandbox, const std::string& tool, const std::string& behaviour) {
  fs::create_directories(sandbox.host(STATE_DIR));
  // The marker lies outside the state directory, since the mount hides what was in there. It keeps
  // the pkill of the last tear-down from mounting an empty file system over the full one.
  sandbox.script("pkill", "[ -e /harness/mounted ] || { mount -t tmpfs -o size=64k,mode=0755 tmpfs '" + STATE_DIR +
                              "' && touch /harness/mounted; }");
  // `behaviour` comes first and must not exit, or the filling is never reached. cat ends with an
  // error once the 64k are used up, and the closing "true" keeps that from looking like a failure
  // of the tool.
  sandbox.script(tool, behaviour + "\ncat /dev/zero >'" + STATE_DIR + "/fill' 2>/dev/null\ntrue");
}

TEST_F(TunnelE2e, a_full_disk_stops_up_before_the_first_route_and_changes_no_dns_it_could_not_record) {
  // The steps that change nothing outside the interface. They may run before the record, as the
  // host needs no repair from them.
  const Commands up_to_the_mtu = {PKILL,
                                  START_WIREGUARD_GO,
                                  setconf("utun7"),
                                  ifconfig({"utun7", "inet", "10.8.0.2/32", "10.8.0.2", "alias"}),
                                  ifconfig({"utun7", "inet6", "add", "fd00::2/128"}),
                                  ifconfig({"utun7", "mtu", "1280", "up"}),
                                  show_endpoints("utun7")};
  {
    SCOPED_TRACE("full before the first record");
    Sandbox sandbox;
    prepare_host(sandbox);
    // The interface name is written before the disk fills, so the bring-up gets past reading it
    // and fails at the state record.
    fill_state_dir_at(sandbox, "wireguard-go", WIREGUARD_GO_UTUN7);
    sandbox.start();

    EXPECT_EQ(sandbox.request(up_request(FULL_CONF)), error_reply("состояние: " + os_error(ENOSPC)));

    // The failed bring-up ends with the tear-down, which has no record to use.
    EXPECT_EQ(requested(sandbox), up_to_the_mtu + Commands{PKILL});
    EXPECT_EQ(host_dns(sandbox, HOST_SERVICES), dns_of(HOST_SERVICES));
  }
  {
    SCOPED_TRACE("full before the DNS record");
    Sandbox sandbox;
    prepare_host(sandbox);
    // networksetup first runs when the first record is already on disk, so here it is the record
    // of the DNS values that does not fit.
    fill_state_dir_at(sandbox, "networksetup", NETWORKSETUP_STORE);
    sandbox.start();

    // Losing DNS does not fail the tunnel: the routes stand and the reply is OK.
    EXPECT_EQ(sandbox.request(up_request(FULL_CONF)), OK);

    Commands queried = {LIST_SERVICES};
    for (const auto& service : HOST_SERVICES) queried.push_back(networksetup({"-getdnsservers", service.name}));
    // The services were listed and queried, and no change followed, because a change without a
    // record could not be undone.
    EXPECT_EQ(only(requested(sandbox), NETWORKSETUP_TOOL), queried);
    EXPECT_EQ(host_dns(sandbox, HOST_SERVICES), dns_of(HOST_SERVICES));

    EXPECT_EQ(sandbox.request("down\n"), OK);

    // The first record was there: the endpoint route goes, nothing else is touched.
    const Commands all = requested(sandbox);
    // The last two commands are those of "down". There is no networksetup among them, as the
    // record on disk names no service.
    EXPECT_EQ(Commands(all.end() - 2, all.end()), (Commands{PKILL, route({"-nq", "delete", "-host", "203.0.113.7"})}));
    EXPECT_EQ(host_dns(sandbox, HOST_SERVICES), dns_of(HOST_SERVICES));
  }
}

TEST_F(TunnelE2e, every_services_saved_value_is_on_disk_before_the_first_service_changes) {
  Sandbox sandbox;
  prepare_host(sandbox);
  // The copy is made in front of the code that stores the new servers, and the test for the copy's
  // existence limits it to the first change.
  sandbox.script("networksetup",
                 "if [ \"$1\" = -setdnsservers ] && [ ! -e /harness/state-at-first-change ]; then cp '" + STATE_FILE +
                     "' /harness/state-at-first-change; fi\n" + NETWORKSETUP_STORE);
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request(FULL_CONF)), OK);

  // All three services are on record although none has changed yet. The "unfinished" entry is
  // there at this point, so a crash from here on is recognised at the next start.
  EXPECT_EQ(state_file(read_file(sandbox.host("/harness/state-at-first-change"))),
            (StateFile{"utun7\n203.0.113.7\n",
                       {"Wi-Fi\tEmpty", "USB 10/100 LAN\t192.0.2.53 192.0.2.54", "Thunderbolt Bridge\t198.51.100.1",
                        "unfinished"}}));
}

TEST_F(TunnelE2e, a_dns_entry_that_networksetup_would_read_as_an_option_never_reaches_it) {
  struct Case {
    std::string dns_line;
    Commands networksetup_runs;
  };
  // In the first case the address between the two options is still used. In the second nothing is
  // left, so networksetup is not run at all, not even for the listing.
  const Case cases[] = {
      {"DNS = -listallnetworkservices, 10.8.0.1, --help\n", set_dns_commands(HOST_SERVICES, {"10.8.0.1"})},
      {"DNS = -getdnsservers\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dns_line);
    Sandbox sandbox;
    prepare_host(sandbox);
    sandbox.start();

    EXPECT_EQ(sandbox.request(up_request("Address = 10.8.0.2\n" + c.dns_line)), OK);

    EXPECT_EQ(only(requested(sandbox), NETWORKSETUP_TOOL), c.networksetup_runs);
  }
}

// The record of the second service would start with "Wi-Fi", a tab and 203.0.113.66. A restore
// would then give Wi-Fi a server it never had.
TEST_F(TunnelE2e, a_service_whose_name_holds_a_tab_is_left_alone_and_cannot_overwrite_another_record) {
  // Read back, the second name's record would be a line for Wi-Fi.
  const std::vector<Service> services = {
      {.name = "Wi-Fi"},
      {.name = "Wi-Fi\t203.0.113.66"},
  };
  Sandbox sandbox;
  prepare_host(sandbox, services);
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request(FULL_CONF)), OK);
  EXPECT_EQ(state_file(read_file(sandbox.host(STATE_FILE))), (StateFile{"utun7\n203.0.113.7\n", {"Wi-Fi\tEmpty"}}));
  // Checked while the tunnel is up: a service that cannot be recorded does not get the tunnel's
  // servers.
  EXPECT_EQ(host_dns(sandbox, services)["Wi-Fi\t203.0.113.66"], "");
  EXPECT_EQ(sandbox.request("down\n"), OK);

  EXPECT_EQ(host_dns(sandbox, services), dns_of(services));
  // One query, one change and one restore, all for the plain Wi-Fi.
  EXPECT_EQ(only(requested(sandbox), NETWORKSETUP_TOOL),
            set_dns_commands({services[0]}, {"10.8.0.1", "10.8.0.9"}) +
                Commands{networksetup({"-setdnsservers", "Wi-Fi", "Empty"})});
}

TEST_F(TunnelE2e, the_state_file_keeps_its_permissions_but_never_a_set_id_bit) {
  Sandbox sandbox;
  prepare_host(sandbox);
  // Between the first record and the DNS record someone widens the file.
  sandbox.script("networksetup", std::string("[ \"$1\" = -listallnetworkservices ] && chmod 6777 '") + STATE_FILE +
                                     "'\n" + NETWORKSETUP_STORE);
  sandbox.start();

  EXPECT_EQ(sandbox.request(up_request(FULL_CONF)), OK);

  // The file had 6777 when the DNS record was saved. The 0777 part is carried over to the new
  // file, while the set-user-id and set-group-id bits of the 6 are dropped.
  EXPECT_EQ(mode_of(sandbox.host(STATE_FILE)), 0777u);
}

// Something odd at a path in the state directory, the request that reads it, and the reply and
// commands expected when it counts as absent.
struct ReadCase {
  const char* name;
  void (*prepare)(Sandbox&);
  std::string request;
  std::string reply;
  Commands commands;
};

TEST_F(TunnelE2e, a_link_a_fifo_or_a_huge_file_in_the_state_dir_reads_as_absent) {
  // Opening a FIFO to read blocks until someone writes, which could hang the daemon for good. The
  // other files hold content that would be valid if it were read, so following the link or
  // ignoring the size would show in the commands.
  const ReadCase cases[] = {
      {"interface name file a FIFO",
       [](Sandbox& s) { ASSERT_EQ(::mkfifo(s.host(TUN_NAME_FILE).c_str(), 0600), 0); },
       "status\n",
       DOWN_STATUS,
       {}},
      {"interface name file a link",
       [](Sandbox& s) {
         // Were the link followed, "status" would find utun7 and run wg.
         write_file(s.host(STATE_DIR + "/elsewhere"), "utun7\n");
         fs::create_symlink("elsewhere", s.host(TUN_NAME_FILE));
       },
       "status\n",
       DOWN_STATUS,
       {}},
      {"interface name file over 1 MiB",
       [](Sandbox& s) { write_file(s.host(TUN_NAME_FILE), "utun7" + std::string(1024 * 1024, ' ')); },
       "status\n",
       DOWN_STATUS,
       {}},
      {"state file a FIFO",
       [](Sandbox& s) { ASSERT_EQ(::mkfifo(s.host(STATE_FILE).c_str(), 0600), 0); },
       "down\n",
       OK,
       {PKILL}},
      {"state file a link",
       [](Sandbox& s) {
         // Were the link followed, "down" would delete a route and set the DNS of Wi-Fi.
         write_file(s.host(STATE_DIR + "/elsewhere"), "utun7\n203.0.113.7\nWi-Fi\tEmpty");
         fs::create_symlink("elsewhere", s.host(STATE_FILE));
       },
       "down\n",
       OK,
       {PKILL}},
      {"state file over 1 MiB",
       [](Sandbox& s) {
         write_file(s.host(STATE_FILE), "utun7\n203.0.113.7\nWi-Fi\tEmpty" + std::string(1024 * 1024, ' '));
       },
       "down\n",
       OK,
       {PKILL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    // A wg to be found is needed for the cases of the name file, where the expected list is empty.
    sandbox.install_fake(HOMEBREW_BIN, "wg");
    fs::create_directories(sandbox.host(STATE_DIR));
    c.prepare(sandbox);
    sandbox.start();

    EXPECT_EQ(sandbox.request(c.request), c.reply);

    EXPECT_EQ(requested(sandbox), c.commands);
    // The daemon must still answer after the odd file, so it has neither blocked on it nor ended.
    EXPECT_EQ(sandbox.request("ping\n"), OK);
  }
}

}  // namespace

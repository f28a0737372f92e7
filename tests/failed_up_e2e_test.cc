// An "up " that cannot finish must not leave half a tunnel behind: a step
// that fails ends in the same tear-down as "down", with its own error text; a
// configuration refused from its text is refused before anything runs, so
// that a tunnel already up keeps working; and an endpoint that would carry
// the tunnel's own traffic is refused before any route or DNS server changes.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "tunnel.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

// One row of the failure table: a fault planted in the sandbox, the configuration sent, and what
// the daemon must answer and run.
struct UpFailure {
  const char* name;
  // A plain function pointer, so a row's lambda cannot capture anything and works only through the
  // Sandbox it is given. The loop skips it when null.
  void (*prepare)(Sandbox&) = nullptr;  // what goes wrong, beyond the configuration
  std::string conf;
  std::string error;
  // Left empty, the row expects two pkill runs with nothing between them: the step failed before
  // wireguard-go was started.
  Commands after_teardown = {};  // what runs between the first tear-down and the last
};

std::string addresses(int count) {
  std::string line = "Address =";
  // The entries are separated by blanks alone, with no commas, so a row built from them also
  // relies on blanks splitting the list.
  for (int i = 0; i < count; ++i) line += " 10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
  return line + "\n";
}

class FailedUpE2e : public SandboxTest {};

// Each row compares the whole command list, so a step that runs too early, too late or twice fails
// the test just as a wrong error text does.
TEST_F(FailedUpE2e, every_failing_step_stops_with_its_error_text_and_leaves_the_host_as_down_does) {
  // Two addresses let a row fail on the second one after the first was accepted. The text ends
  // inside [Peer], so the Address line that the first row appends stands in that section, and its
  // ifconfig call is expected all the same.
  const std::string two_v4 = "Address = 10.8.0.2/32, 10.8.0.3/32\nDNS = 10.8.0.1\n[Peer]\nEndpoint = 203.0.113.7:1\n";
  // After the first row, the rows follow the order of the steps: state directory, configuration
  // file, wireguard-go, its name file, wg setconf, ifconfig. The first row gets furthest: the
  // interface is configured and the endpoint's route queried, yet no route or DNS change is
  // expected, because the state record has to be written before them.
  const UpFailure cases[] = {
      {.name = "the first state record cannot be written",
       .prepare = [](Sandbox& s) { fs::create_directories(s.host(STATE_TEMP_FILE)); },
       .conf = two_v4 + "Address = fd00::2/64\n",
       .error = "состояние: " + os_error(EEXIST),
       .after_teardown = {START_WIREGUARD_GO, setconf("utun7"),
                          ifconfig({"utun7", "inet", "10.8.0.2/32", "10.8.0.2", "alias"}),
                          ifconfig({"utun7", "inet", "10.8.0.3/32", "10.8.0.3", "alias"}),
                          ifconfig({"utun7", "inet6", "add", "fd00::2/64"}), ifconfig({"utun7", "mtu", "1280", "up"}),
                          show_endpoints("utun7"), endpoint_route_query("203.0.113.7")}},
      {.name = "state dir is a symbolic link",
       .prepare =
           [](Sandbox& s) {
             // The link's target really exists, so the expected ELOOP is about the link itself and
             // not about a dangling path.
             fs::create_directories(s.host("/Library/Application Support/elsewhere"));
             // The relative target is resolved from the link's own directory, so it means the same
             // place whether the path is seen from the test or from inside the sandbox.
             fs::create_directory_symlink("elsewhere", s.host(STATE_DIR));
           },
       .conf = two_v4,
       .error = "каталог: " + os_error(ELOOP)},
      {.name = "state dir owned by a user",
       .prepare =
           [](Sandbox& s) {
             fs::create_directories(s.host(STATE_DIR));
             // Giving a directory to another user needs root, so the test must run as root. A
             // failed ASSERT here leaves only this lambda: the failure is recorded, but the row
             // still runs on.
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
                // The link leads to a readable file with a valid name, so a daemon that followed
                // it would carry on with utun7; only refusing the link gives ELOOP.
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
                // The file exists but holds just a blank and a newline. The name is trimmed to
                // nothing, which is why the expected call is setconf with an empty name.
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
    // Each row gets its own sandbox, because the planted directories, links and scripts would
    // otherwise carry over into the next one.
    Sandbox sandbox;
    prepare_host(sandbox);
    sandbox.script("wireguard-go", WIREGUARD_GO_SERVING);
    sandbox.script("pkill", PKILL_SIGNALS);
    // This must come after the default scripts, since some rows replace or delete wireguard-go,
    // and before the start, so that the daemon meets the fault from the beginning.
    if (c.prepare) c.prepare(sandbox);
    sandbox.start();

    EXPECT_EQ(sandbox.request(up_request(c.conf)), error_reply(c.error));

    // The first pkill belongs to the tear-down that opens every "up", the last to the one after
    // the failure. For "wireguard-go exits 1" the full list is pkill, wireguard-go, pkill.
    EXPECT_EQ(requested(sandbox), Commands{PKILL} + c.after_teardown + Commands{PKILL});
    for (const std::string& file : {STATE_FILE, TUN_NAME_FILE, FOLLOW_FILE}) {
      EXPECT_FALSE(fs::exists(sandbox.host(file))) << file;
    }
    // Asks for a regular file rather than for existence, because in one row a directory stands at
    // this path and outlives the tear-down.
    EXPECT_FALSE(fs::is_regular_file(sandbox.host(CONF_FILE)));
    EXPECT_EQ(host_dns(sandbox, HOST_SERVICES), dns_of(HOST_SERVICES));
    // A signalled process may take a moment to end after pkill has returned, so this polls instead
    // of looking once.
    EXPECT_TRUE(eventually([&] { return processes_running(sandbox, "wireguard-go-utun7") == 0; }, WAIT_LIMIT));
    EXPECT_EQ(sandbox.request("status\n"), DOWN_STATUS);
  }
}

// Replaces the first occurrence only. `from` must occur in the text: otherwise find returns npos
// and replace throws std::out_of_range, so a row that no longer matches FULL_CONF cannot pass
// unnoticed by sending it unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

TEST_F(FailedUpE2e, a_configuration_refused_from_its_text_leaves_the_earlier_tunnel_and_the_host_as_they_were) {
  using namespace std::string_literals;
  // One address, one search domain and 63 more names make 65 entries, so names count towards the
  // limit together with servers. The 64 blanks between the first two are a single separator and
  // add no entries.
  const std::string sixty_five_dns = "DNS = 10.8.0.1" + std::string(64, ' ') + "corp.example" + [] {
    std::string more;
    for (int i = 0; i < 63; ++i) more += ", lab" + std::to_string(i);
    return more;
  }() + "\n";
  std::string sixty_five_peers;
  // All 65 sections share one key, so they are counted by section and not by distinct key. The
  // comment after each header must not keep it from being recognised.
  for (int i = 0; i < 65; ++i) sixty_five_peers += "[Peer] # " + std::to_string(i) + "\nPublicKey = cGVlcg==\n";
  struct Case {
    std::string conf;
    std::string error;
  };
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
    ASSERT_EQ(sandbox.request(up_request(FULL_CONF)), OK);
    // The route monitor starts beside the reply. Without this wait its command could arrive after
    // the snapshot below and be taken for one caused by the refused request.
    sandbox.wait_for_monitors(1);
    const Commands before = sandbox.commands();
    std::map<std::string, std::string> files;
    for (const std::string& file : {STATE_FILE, FOLLOW_FILE, CONF_FILE, TUN_NAME_FILE}) {
      files[file] = read_file(sandbox.host(file));
    }
    const std::string host_routes = read_file(sandbox.host("/harness/host-routes"));
    const std::map<std::string, std::string> dns = host_dns(sandbox, HOST_SERVICES);

    EXPECT_EQ(sandbox.request(up_request(c.conf)), error_reply(c.error));

    // Not even pkill may appear, although it is the first command of an "up" that is accepted; the
    // refusal comes before the opening tear-down.
    EXPECT_EQ(since(sandbox, before), Commands{});
    for (const auto& [file, content] : files) EXPECT_EQ(read_file(sandbox.host(file)), content) << file;
    EXPECT_EQ(read_file(sandbox.host("/harness/host-routes")), host_routes);
    EXPECT_EQ(host_dns(sandbox, HOST_SERVICES), dns);
    // Exactly one: the earlier process still runs, and no second one was started beside it.
    EXPECT_EQ(processes_running(sandbox, "wireguard-go-utun7"), 1);
    // The first ten characters are exactly {"up":true, and the rest of the status is left
    // uncompared.
    EXPECT_EQ(sandbox.request("status\n").substr(0, 10), "{\"up\":true");
  }
}

// A numeric Endpoint is refused from the text (tests/endpoints_e2e_test.cc);
// only the address wg resolves a name to is known after the tear-down.
TEST_F(FailedUpE2e, a_resolved_endpoint_address_that_would_carry_the_tunnels_own_traffic_stops_up_before_any_change) {
  const std::string named = replaced(FULL_CONF, "Endpoint = 203.0.113.7", "Endpoint = vpn.example.org");
  struct Case {
    std::string shown;    // the endpoint `wg show IF endpoints` prints
    std::string address;  // as the error names it
  };
  // The expected address has lost its port and, for IPv6, its brackets: "[fd00::2]:51820" is
  // reported as fd00::2.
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
    // The fake answers `wg show` with one peer line, key and endpoint separated by a tab. The
    // closing `true` lets other calls such as setconf succeed. The endpoint is pasted between
    // single quotes, so a row must not contain one.
    sandbox.script("wg", "[ \"$1\" = show ] && printf 'cHVibGlj\\t%s\\n' '" + c.shown + "'\ntrue\n");
    sandbox.start();

    EXPECT_EQ(sandbox.request(up_request(named)), error_reply("недопустимый адрес сервера: " + c.address));

    const Commands commands = requested(sandbox);
    // No route command at all is accepted, queries included, so the address is judged before the
    // daemon asks how to reach it.
    EXPECT_EQ(only(commands, ROUTE_TOOL), Commands{});
    EXPECT_EQ(only(commands, NETWORKSETUP_TOOL), Commands{});
    EXPECT_EQ(commands.back(), PKILL);  // wireguard-go is stopped again
    // Compares the whole directory listing, so a leftover temporary file would fail here as well
    // as a known state file.
    EXPECT_EQ(entries_of(sandbox.host(STATE_DIR)), std::set<std::string>{});
    EXPECT_NE(sandbox.daemon_stderr().find(c.address), std::string::npos);
    EXPECT_EQ(sandbox.request("status\n"), DOWN_STATUS);
  }
}

}  // namespace

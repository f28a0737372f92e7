// The daemon's action log on its standard error, end to end: what an "up "
// and a "down" leave in it, that nothing of a configuration ever gets there,
// and that a standard error that cannot be written changes nothing else.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::vector<Service> SERVICES = {{.name = "Wi-Fi"}, {.name = "USB 10/100 LAN", .servers = "192.0.2.53\n"}};

// Every key, comment and unknown line a unique marker; the parts the daemon
// needs (addresses, endpoint) are what they must be.
const std::string MARKED_CONF =
    "[Interface]\n"
    "# COMMENTMARKER1 of the user\n"
    "PrivateKey = PRIVATEKEYMARKERaaaaaaaaaaaaaaaaaaaaaaaaaaaa=\n"
    "Address = 10.8.0.2/32\n"
    "DNS = 10.8.0.1\n"
    "FwMark = FWMARKMARKER\n"
    "[Peer]\n"
    "PublicKey = PUBLICKEYMARKERbbbbbbbbbbbbbbbbbbbbbbbbbbbb=\n"
    "PresharedKey = PRESHAREDMARKERcccccccccccccccccccccccccccc= # TRAILINGMARKER\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\n"
    "Endpoint = 203.0.113.7:51820\n";
const std::vector<std::string> MARKERS = {"COMMENTMARKER1",  "PRIVATEKEYMARKER", "FWMARKMARKER",
                                          "PUBLICKEYMARKER", "PRESHAREDMARKER",  "TRAILINGMARKER"};

// wg refuses the configuration the way the real one does: it quotes the
// value it could not read.
constexpr const char* WG_QUOTING_A_KEY = R"sh(
if [ "$1" = setconf ]; then
  key=$(sed -n 's/^PrivateKey = //p' "$3")
  echo "Key is not the correct length or format: \`$key'" >&2
  echo "Line unrecognized: \`$(grep -m1 Preshared "$3" | tr -d ' ')'" >&2
  exit 1
fi
)sh";

bool has_duration(const std::string& event) { return event.ends_with(" ms") || event.ends_with(" s"); }

class LogE2e : public SandboxTest {};

TEST_F(LogE2e, an_up_and_a_down_leave_their_commands_and_outcomes_and_nothing_of_the_configuration) {
  Sandbox sandbox;
  fake_a_mac(sandbox, SERVICES);
  sandbox.start();

  ASSERT_EQ(sandbox.request(up_request(MARKED_CONF)), OK);
  sandbox.wait_for_monitors(1);
  ASSERT_EQ(sandbox.request("down\n"), OK);
  sandbox.script("wg", WG_QUOTING_A_KEY);
  const std::string refused = sandbox.request(up_request(MARKED_CONF));
  EXPECT_NE(refused.find("PRIVATEKEYMARKER"), std::string::npos) << "the client is told what wg said: " << refused;

  const std::string err = sandbox.daemon_stderr();
  for (const std::string& marker : MARKERS) EXPECT_EQ(err.find(marker), std::string::npos) << marker << " in\n" << err;
  EXPECT_EQ(log_events(sandbox).size(), lines_in(err).size()) << "a line not in the log's form in\n" << err;
  for (const std::string& line : lines_in(err)) EXPECT_LE(line.size() + 1, MAX_LOG_LINE) << line;

  const std::vector<std::string> started = events_starting(sandbox, "info zeltovpn-helper ");
  ASSERT_EQ(started.size(), 1u) << err;
  EXPECT_TRUE(started[0].ends_with(" starting")) << started[0];
  EXPECT_EQ(events_starting(sandbox, "info listening on /var/run/zeltovpn-helper.sock (mode 0660").size(), 1u);
  EXPECT_EQ(events_starting(sandbox, "info request up: ok, ").size(), 1u);
  EXPECT_EQ(events_starting(sandbox, "info request down: ok, ").size(), 1u);
  const std::vector<std::string> failed = events_starting(sandbox, "warn request up failed after ");
  ASSERT_EQ(failed.size(), 1u) << err;
  EXPECT_NE(failed[0].find("Key is not the correct length or format: `[hidden]'"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("Line unrecognized: `[hidden]'"), std::string::npos) << failed[0];

  // Every change it made, as its argument vector, with its end and duration.
  const std::vector<std::string> changes = {
      "info ran /usr/bin/pkill -f wireguard-go: exit 0, ",
      "info ran /opt/homebrew/bin/wireguard-go utun: exit 0, ",
      "info ran /opt/homebrew/bin/wg setconf utun7 '/Library/Application Support/ZeltoVPN/zelto.conf': exit 0, ",
      "info ran /sbin/ifconfig utun7 inet 10.8.0.2/32 10.8.0.2 alias: exit 0, ",
      "info ran /sbin/ifconfig utun7 mtu 1280 up: exit 0, ",
      "info ran /sbin/route -nq add -host 203.0.113.7 192.0.2.1: exit 0, ",
      "info ran /sbin/route -nq add -net 0.0.0.0/1 -interface utun7: exit 0, ",
      "info ran /usr/sbin/networksetup -setdnsservers Wi-Fi 10.8.0.1: exit 0, ",
      "info ran /usr/sbin/networksetup -setdnsservers 'USB 10/100 LAN' 10.8.0.1: exit 0, ",
      "info ran /usr/sbin/networksetup -setdnsservers 'USB 10/100 LAN' 192.0.2.53: exit 0, ",
      "info ran /sbin/route -nq delete -host 203.0.113.7: exit 0, ",
      "info started /sbin/route -n monitor, pid ",
      "info stopped /sbin/route -n monitor after ",
      "warn ran /opt/homebrew/bin/wg setconf utun7 '/Library/Application Support/ZeltoVPN/zelto.conf': exit 1, ",
  };
  for (const std::string& prefix : changes) {
    const std::vector<std::string> found = events_starting(sandbox, prefix);
    ASSERT_FALSE(found.empty()) << prefix << " not in\n" << err;
    const bool timed = prefix.find(" started ") == std::string::npos;
    EXPECT_TRUE(!timed || has_duration(found[0])) << found[0];
  }
  // The queries that succeeded are counted, not listed.
  EXPECT_TRUE(events_starting(sandbox, "info ran /opt/homebrew/bin/wg show").empty()) << err;
  EXPECT_TRUE(events_starting(sandbox, "info ran /sbin/route -n get").empty()) << err;
}

TEST_F(LogE2e, a_standard_error_that_cannot_be_written_changes_nothing_else) {
  for (const DaemonStderr kind : {DaemonStderr::closed, DaemonStderr::dev_full, DaemonStderr::full_pipe}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Sandbox sandbox(SandboxOptions{.daemon_stderr = kind});
    fake_a_mac(sandbox, SERVICES);
    sandbox.start();
    // Each reply within the client's bound: a daemon blocked in a write of its
    // log would give none.
    for (int round = 0; round < 5; ++round) {
      EXPECT_EQ(sandbox.request(up_request(MARKED_CONF)), OK);
      EXPECT_TRUE(sandbox.request("status\n").starts_with("{\"up\":true,"));
      EXPECT_EQ(sandbox.request("ping\n"), OK);
      EXPECT_EQ(sandbox.request("nonsense\n"), UNKNOWN);
      EXPECT_EQ(sandbox.request("down\n"), OK);
    }
    for (const auto& [service, servers] : host_dns(sandbox, SERVICES)) {
      EXPECT_EQ(servers, dns_of(SERVICES).at(service)) << service;
    }
  }
}

// ---- rotation: newsyslog renames the file launchd opened and puts a new one of root's in its place ----

const std::string LOG_FILE = "/Library/Logs/ZeltoVPN/zeltovpn-helper.log";
const std::string MOVED_ON = " info log file rotated: now writing to the new " + LOG_FILE + "\n";
const std::string DOWN_LINE = " info request down: ok, ";

// Started as launchd starts it, with the log's first lines already there.
void start_writing_to_the_log_file(Sandbox& sandbox) {
  fake_a_mac(sandbox, SERVICES);
  sandbox.start();
  // The socket is there a moment before the line that says so.
  ASSERT_TRUE(eventually(
      [&] { return read_file(sandbox.host(LOG_FILE)).find(" info listening on ") != std::string::npos; }, WAIT_LIMIT));
}

fs::path rotate(const Sandbox& sandbox) {
  const fs::path log = sandbox.host(LOG_FILE);
  const fs::path renamed = log.string() + ".0";
  fs::rename(log, renamed);
  return renamed;
}

TEST_F(LogE2e, after_a_rotation_the_next_lines_go_to_the_new_log_file) {
  Sandbox sandbox(SandboxOptions{.daemon_stderr = DaemonStderr::log_file});
  start_writing_to_the_log_file(sandbox);
  const fs::path renamed = rotate(sandbox);
  write_file(sandbox.host(LOG_FILE), "");
  fs::permissions(sandbox.host(LOG_FILE), fs::perms(0640));

  ASSERT_EQ(sandbox.request("down\n"), OK);
  const std::string now = read_file(sandbox.host(LOG_FILE));
  const std::string before = read_file(renamed);
  EXPECT_EQ(now.find(MOVED_ON), 24u) << "the first line:\n" << now;
  EXPECT_NE(now.find(DOWN_LINE), std::string::npos) << now;
  EXPECT_EQ(before.find(DOWN_LINE), std::string::npos) << before;

  // A second rotation is followed as well.
  const fs::path twice = rotate(sandbox);
  write_file(sandbox.host(LOG_FILE), "");
  ASSERT_EQ(sandbox.request("down\n"), OK);
  EXPECT_NE(read_file(sandbox.host(LOG_FILE)).find(DOWN_LINE), std::string::npos);
  EXPECT_EQ(read_file(twice).find(MOVED_ON), 24u);
}

// What a tool started after a rotation prints on standard output goes to the
// new file as its standard error does, not to a descriptor kept from the start.
TEST_F(LogE2e, after_a_rotation_a_started_tools_standard_output_goes_to_the_new_log_file) {
  Sandbox sandbox(SandboxOptions{.daemon_stderr = DaemonStderr::log_file});
  start_writing_to_the_log_file(sandbox);
  sandbox.script("wireguard-go", WIREGUARD_GO_UTUN7 + "echo PRINTEDONSTDOUT\necho PRINTEDONSTDERR >&2\n");
  const fs::path renamed = rotate(sandbox);
  write_file(sandbox.host(LOG_FILE), "");
  fs::permissions(sandbox.host(LOG_FILE), fs::perms(0640));

  ASSERT_EQ(sandbox.request(up_request(MARKED_CONF)), OK);
  const std::string now = read_file(sandbox.host(LOG_FILE));
  EXPECT_NE(now.find("\nPRINTEDONSTDOUT\n"), std::string::npos) << now;
  EXPECT_NE(now.find("\nPRINTEDONSTDERR\n"), std::string::npos) << now;
  EXPECT_EQ(read_file(renamed).find("PRINTED"), std::string::npos);
}

// Lines are never put where someone else than root chose: the daemon stays
// in the renamed file and says why there, once.
TEST_F(LogE2e, a_new_log_file_that_is_not_roots_alone_is_never_written) {
  const struct {
    const char* what;
    void (*plant)(const fs::path& log, const fs::path& elsewhere);
  } cases[] = {
      {"writable by everyone",
       [](const fs::path& log, const fs::path&) {
         write_file(log, "");
         fs::permissions(log, fs::perms(0666));
       }},
      {"a hard link to another file of root's",
       [](const fs::path& log, const fs::path& elsewhere) { fs::create_hard_link(elsewhere, log); }},
      {"a symbolic link to another file of root's",
       [](const fs::path& log, const fs::path& elsewhere) { fs::create_symlink(elsewhere, log); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox(SandboxOptions{.daemon_stderr = DaemonStderr::log_file});
    start_writing_to_the_log_file(sandbox);
    const fs::path renamed = rotate(sandbox);
    const fs::path elsewhere = sandbox.host("/Library/Logs/ZeltoVPN/other-file");
    write_file(elsewhere, "");
    fs::permissions(elsewhere, fs::perms(0600));
    c.plant(sandbox.host(LOG_FILE), elsewhere);

    ASSERT_EQ(sandbox.request("down\n"), OK);
    ASSERT_EQ(sandbox.request("down\n"), OK);
    EXPECT_EQ(read_file(elsewhere), "");
    EXPECT_EQ(read_file(sandbox.host(LOG_FILE)), "");
    const std::string before = read_file(renamed);
    const std::string refused = " warn " + LOG_FILE + " was replaced by something that is not root's alone";
    std::size_t refusals = 0;
    for (const std::string& line : lines_in(before)) refusals += line.find(refused) != std::string::npos;
    EXPECT_EQ(refusals, 1u) << before;
    std::size_t downs = 0;
    for (const std::string& line : lines_in(before)) downs += line.find(DOWN_LINE) != std::string::npos;
    EXPECT_EQ(downs, 2u) << before;
  }
}

}  // namespace

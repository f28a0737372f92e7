// zeltovpnctl end to end: the unchanged client on the host, talking to the
// unchanged daemon in the sandbox. Each phase (the command line, the request,
// the exchange, the daemon's answer) fails with its own exit status and text.
#include <filesystem>
#include <string>
#include <vector>

#include "host.h"

namespace {

using harness::Sandbox;
namespace fs = std::filesystem;

// What one run of the client left behind. The status starts at -1, which no case expects, so an
// outcome that was never filled in cannot pass for a success.
struct CtlOutcome {
  int status = -1;
  std::string out = {};
  std::string err = {};
};

// Runs the client with `args` in `dir`, its output captured in files there.
CtlOutcome run_ctl(const fs::path& dir, const std::vector<std::string>& args) {
  // These are the same two files that the shell opens by their bare names once it has changed to
  // the directory. Each run writes over them, so an outcome must be read before the next run.
  const fs::path out = dir / "ctl.out", err = dir / "ctl.err";
  // After -c and its script, "sh" becomes $0 and the directory $1. The shift drops the directory,
  // so "$@" is the client and its arguments, each passed on whole whatever blanks it holds. With
  // exec the client takes the shell's place, and the exit status is its own.
  std::vector<std::string> argv = {
      "/bin/sh", "-c", R"(d=$1; shift; cd "$d" && exec "$@" </dev/null >ctl.out 2>ctl.err)", "sh", dir, ZELTO_CTL};
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = harness::run_on_host(argv);
  return {status, harness::read_file(out), harness::read_file(err)};
}

// The line feed is kept: "a\nb" gives "a\n". Without a line feed, find returns npos, adding 1
// wraps it to 0, and the result is empty. An unfinished line therefore counts as no first line at
// all.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

class CtlE2e : public harness::SandboxTest {};

TEST_F(CtlE2e, each_phase_fails_with_its_own_exit_status_and_says_why) {
  Sandbox sandbox;
  sandbox.start();
  // The client runs outside the sandbox, so it needs the host's paths to the sandbox's files and
  // to the daemon's socket.
  const fs::path dir = sandbox.host("/harness");
  const std::string socket = sandbox.host(harness::SOCKET).string();
  const std::string no_address = (dir / "no-address.conf").string();
  const std::string escaped = (dir / "escaped.conf").string();
  const std::string missing = (dir / "missing.conf").string();
  const std::string absent_socket = (dir / "absent.sock").string();
  // 201 bytes, more than the path field of a Unix socket address holds (104 bytes on macOS, 108 on
  // Linux), so it has to be refused before any connection is tried.
  const std::string long_socket = "/" + std::string(200, 'x');
  harness::write_file(no_address, "[Interface]\nPrivateKey = k\n");
  // The C++ literal puts a backslash and an n into the file, not a line feed. A request is one
  // line that carries its line breaks as just those two characters, so this key could not be told
  // from a line break, and the client must refuse to send it.
  harness::write_file(escaped, "[Interface]\nPrivateKey = a\\nb\n");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_first_line;  // up to its line feed, or the start of it
    bool usage_follows;
  };
  // Status 0 is an answer of success, 1 a refusal by the daemon, 2 a command line or file that
  // leaves nothing to send, 3 a daemon that cannot be reached. With --json a refusal appears
  // twice, as an object on standard output and as plain text on standard error. No case brings a
  // tunnel up, so one sandbox serves them all.
  const Case cases[] = {
      {{"--socket", socket, "ping"}, 0, "zeltovpn-helper is running\n", "", false},
      {{"--socket", socket, "status"}, 0, "down\n", "", false},
      {{"--socket", socket, "--json", "status"}, 0, "{\"up\":false,\"handshake\":0,\"rx\":0,\"tx\":0}\n", "", false},
      {{"--socket", socket, "up", no_address}, 1, "", "zeltovpnctl: в конфигурации нет адреса\n", false},
      {{"--json", "--socket", socket, "up", no_address},
       1,
       "{\"ok\":false,\"error\":\"в конфигурации нет адреса\"}\n",
       "zeltovpnctl: в конфигурации нет адреса\n",
       false},
      {{"--socket", socket}, 2, "", "zeltovpnctl: no command given\n", true},
      {{"--socket", socket, "frob"}, 2, "", "zeltovpnctl: unknown command: frob\n", true},
      {{"--socket", long_socket, "ping"},
       2,
       "",
       "zeltovpnctl: socket path too long or not a path: " + long_socket + "\n",
       true},
      {{"--socket", socket, "up", missing},
       2,
       "",
       "zeltovpnctl: cannot read " + missing + ": No such file or directory (os error 2)\n",
       false},
      {{"--socket", socket, "up", escaped}, 2, "", "zeltovpnctl: cannot send " + escaped + " to the daemon: ", false},
      {{"--socket", absent_socket, "ping"}, 3, "", "zeltovpnctl: no socket at " + absent_socket + ": ", false},
  };
  for (const auto& c : cases) {
    const std::string what = c.args.back();
    const CtlOutcome outcome = run_ctl(dir, c.args);
    EXPECT_EQ(outcome.status, c.status) << what << "\n" << outcome.err;
    EXPECT_EQ(outcome.out, c.out) << what;
    // An empty expectation needs a branch of its own: every text starts with the empty string, so
    // the check below would let any error output pass.
    if (c.err_first_line.empty()) {
      EXPECT_EQ(outcome.err, "") << what;
    } else {
      EXPECT_TRUE(first_line(outcome.err).starts_with(c.err_first_line)) << what << "\n" << outcome.err;
    }
    // What follows the first line. The usage must begin right on the second line, and where none
    // is expected its presence fails the case too.
    const std::string rest = outcome.err.substr(first_line(outcome.err).size());
    EXPECT_EQ(rest.starts_with("usage: zeltovpnctl "), c.usage_follows) << what << "\n" << outcome.err;
  }
}

TEST_F(CtlE2e, help_means_help_only_alone_and_elsewhere_is_an_argument_like_any_other) {
  Sandbox sandbox;
  sandbox.start();
  const fs::path dir = sandbox.host("/harness");
  const std::string socket = sandbox.host(harness::SOCKET).string();
  // No socket is named here: help has to answer without a daemon, on standard output and with
  // status 0.
  for (const std::string help : {"help", "-h", "--help"}) {
    const CtlOutcome outcome = run_ctl(dir, {help});
    EXPECT_EQ(outcome.status, 0) << help;
    EXPECT_TRUE(outcome.out.starts_with("usage: zeltovpnctl ")) << help << "\n" << outcome.out;
    EXPECT_EQ(outcome.err, "") << help;
  }
  struct Case {
    std::vector<std::string> args;
    std::string err_first_line;
    bool usage_follows;
  };
  // The client runs inside the harness directory, so the relative name "help" is looked up there.
  const Case cases[] = {
      // A file named help, which is not there: nothing is sent, and the exit status says so.
      {{"--socket", socket, "up", "help"},
       "zeltovpnctl: cannot read help: No such file or directory (os error 2)\n",
       false},
      {{"--socket", socket, "help"}, "zeltovpnctl: unknown command: help\n", true},
      {{"--socket", socket, "ping", "--help"}, "zeltovpnctl: unknown option: --help\n", true},
      {{"-h", "--socket", socket, "down"}, "zeltovpnctl: unknown option: -h\n", true},
  };
  for (const auto& c : cases) {
    const std::string what = c.args.back();
    const CtlOutcome outcome = run_ctl(dir, c.args);
    EXPECT_EQ(outcome.status, 2) << what << "\n" << outcome.err;
    EXPECT_EQ(outcome.out, "") << what;
    EXPECT_EQ(first_line(outcome.err), c.err_first_line) << what;
    const std::string rest = outcome.err.substr(first_line(outcome.err).size());
    EXPECT_EQ(rest.starts_with("usage: zeltovpnctl "), c.usage_follows) << what << "\n" << outcome.err;
  }
  // No request reached the daemon: a "down" would have run pkill.
  EXPECT_EQ(sandbox.commands(), std::vector<harness::Command>{harness::CHOWN});
}

TEST_F(CtlE2e, up_sends_the_file_without_comments_dropped_lines_or_mark_and_keeps_its_final_white_space) {
  Sandbox sandbox;
  // This "up" has to succeed, so the daemon needs the fake system commands that the other tests
  // here do without.
  harness::fake_a_mac(sandbox, {{"Wi-Fi"}});
  sandbox.start();
  const fs::path dir = sandbox.host("/harness");
  const std::string file = (dir / "exported.conf").string();
  // The text opens with a UTF-8 byte order mark. Its first comment and the PostUp line both hold a
  // backslash followed by n, which is refused when it stands in a line to be sent, as escaped.conf
  // shows. The request can only go out if those lines are dropped before that check. The last line
  // ends in a blank and a tab, with no line feed.
  harness::write_file(file,
                      "\xef\xbb\xbf# exported from C:\\new\\wg.conf\n"
                      "[Interface]\n"
                      "PrivateKey = cHJpdmF0ZQ==\n"
                      "Address = 10.8.0.2/32\n"
                      "PostUp = printf 'up\\n' >> /tmp/log\n"
                      "  # SaveConfig used to be on\n"
                      "SaveConfig = true\n"
                      "\n"
                      "[Peer]\n"
                      "PublicKey = cHVibGlj\n"
                      "Endpoint = 203.0.113.7:51820\n"
                      "AllowedIPs = 0.0.0.0/0 \t");

  const CtlOutcome outcome = run_ctl(dir, {"--socket", sandbox.host(harness::SOCKET).string(), "up", file});

  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "tunnel up\n");
  // The daemon's own file is compared, so this covers both the client's filtering and the
  // daemon's. Address is missing from it although the tunnel needs one, while the empty line
  // between the sections and the final blank and tab are still there.
  EXPECT_EQ(harness::read_file(sandbox.host(harness::CONF_FILE)),
            "[Interface]\nPrivateKey = cHJpdmF0ZQ==\n\n[Peer]\nPublicKey = cHVibGlj\n"
            "Endpoint = 203.0.113.7:51820\nAllowedIPs = 0.0.0.0/0 \t");
}

}  // namespace

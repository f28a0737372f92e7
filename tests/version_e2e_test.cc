// What the programs say about themselves: --version, and the daemon's refusal
// of any other argument before it touches its socket.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host.h"
#include "version.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

const std::string VERSION(zelto::ZELTO_VERSION);
const std::string PLACEHOLDER = "left by an earlier daemon\n";

class VersionE2e : public SandboxTest {};

TEST_F(VersionE2e, both_programs_print_their_version_and_exit_0) {
  ASSERT_TRUE(VERSION.starts_with("1.")) << VERSION;
  Sandbox sandbox;
  write_file(sandbox.host(SOCKET), PLACEHOLDER);

  const Sandbox::Outcome daemon = sandbox.run_inside({std::string(DAEMON_IN_SANDBOX), "--version"}, 10s);
  EXPECT_EQ(daemon.status, 0) << daemon.err;
  EXPECT_EQ(daemon.out, "zeltovpn-helper " + VERSION + "\n");
  EXPECT_EQ(daemon.err, "");
  EXPECT_EQ(read_file(sandbox.host(SOCKET)), PLACEHOLDER);

  const fs::path out = sandbox.host("/harness/ctl.out");
  const int status = run_on_host({ZELTO_CTL, "--version"}, {.out = out, .err = sandbox.host("/harness/ctl.err")});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(out), "zeltovpnctl " + VERSION + "\n");
  EXPECT_EQ(read_file(sandbox.host("/harness/ctl.err")), "");
}

TEST_F(VersionE2e, the_daemon_names_its_version_in_its_start_up_line) {
  Sandbox sandbox;
  sandbox.start();
  const std::string err = sandbox.daemon_stderr();
  const std::string first = err.substr(0, err.find('\n'));
  EXPECT_TRUE(first.ends_with(" info zeltovpn-helper " + VERSION + " starting")) << err;
}

TEST_F(VersionE2e, the_daemon_refuses_any_other_argument_before_it_touches_the_socket) {
  const std::vector<std::vector<std::string>> argument_lists = {
      {"--help"}, {"-v"}, {"--version", "--version"}, {"run"}, {""}, {"--socket", "/tmp/x.sock"},
  };
  for (const auto& arguments : argument_lists) {
    SCOPED_TRACE(arguments.front());
    Sandbox sandbox;
    write_file(sandbox.host(SOCKET), PLACEHOLDER);
    std::vector<std::string> argv = {std::string(DAEMON_IN_SANDBOX)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    const Sandbox::Outcome outcome = sandbox.run_inside(argv, 10s);

    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with("usage: zeltovpn-helper [--version]")) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    // Neither unlinked nor replaced by a socket, and nothing started.
    EXPECT_EQ(read_file(sandbox.host(SOCKET)), PLACEHOLDER);
    EXPECT_TRUE(sandbox.commands().empty());
  }
}

}  // namespace

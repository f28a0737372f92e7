// "status" is a question, so it must never change the host: it asks wg at
// most once, reports the configuration's first peer wherever wg lists it, and
// answers "down" for a tunnel it cannot name or that wg cannot find.
#include <filesystem>
#include <optional>
#include <string>

#include "tunnel.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

// Sandboxes here are built by hand, not through a bring-up: a test writes the files that "status"
// reads, replaces wg by a script, and then compares both the reply and the list of commands run.
class StatusE2e : public SandboxTest {};

TEST_F(StatusE2e, status_is_down_without_an_interface_name_and_runs_nothing) {
  // Four ways to have no name: no file, a bare newline, blanks alone, and a byte that is not
  // UTF-8.
  for (const std::optional<std::string>& name_file :
       {std::optional<std::string>(), std::optional<std::string>("\n"), std::optional<std::string>(" \t"),
        std::optional<std::string>("utun\xFF\n")}) {
    Sandbox sandbox;
    // With a working wg in place, an empty command list shows that "status" chose not to ask it.
    sandbox.install_fake(HOMEBREW_BIN, "wg");
    if (name_file) {
      fs::create_directories(sandbox.host(STATE_DIR));
      write_file(sandbox.host(TUN_NAME_FILE), *name_file);
    }
    sandbox.start();

    EXPECT_EQ(sandbox.request("status\n"), DOWN_STATUS);
    EXPECT_EQ(requested(sandbox), Commands{});
  }
}

TEST_F(StatusE2e, status_reports_the_first_peers_numbers_from_wg) {
  Sandbox sandbox;
  sandbox.install_fake(HOMEBREW_BIN, "wg");
  // The interface's own line has four fields, a peer's has eight. The first peer's +2048 and
  // 0001024 must come out as plain JSON numbers, and its CR LF ending must do no harm.
  sandbox.script("wg", R"(printf 'cHJpdmF0ZQ==\tcHVibGlj\t51820\toff\n';)"
                       R"(printf 'cGVlcg==\t(none)\t203.0.113.7:51820\t0.0.0.0/0,::/0\t4096\t+2048\t0001024\toff\r\n';)"
                       R"(printf 'b3RoZXI=\t(none)\t(none)\t10.0.0.0/8\t1\t2\t3\toff\n')");
  fs::create_directories(sandbox.host(STATE_DIR));
  write_file(sandbox.host(TUN_NAME_FILE), "utun7\n");
  sandbox.start();

  EXPECT_EQ(sandbox.request("status\n"), "{\"up\":true,\"handshake\":4096,\"rx\":2048,\"tx\":1024}\n");
  EXPECT_EQ(requested(sandbox), (Commands{{HOMEBREW_WG, {"show", "utun7", "dump"}}}));
}

TEST_F(StatusE2e, status_reports_the_configurations_first_peer_wherever_wg_lists_it) {
  Sandbox sandbox;
  sandbox.install_fake(HOMEBREW_BIN, "wg");
  sandbox.script("wg", WG_IN_ANY_ORDER);
  // Each peer has numbers of its own, so a reply built from the wrong line shows which peer was
  // taken.
  write_file(sandbox.host("/harness/wg-dump"),
             "QUFBQQ==\t(none)\t203.0.113.7:51820\t0.0.0.0/0\t100\t11\t12\toff\n"
             "QkJCQg==\t(none)\t198.51.100.3:51820\t10.20.0.0/16\t200\t21\t22\toff\n"
             "Q0NDQw==\t(none)\t[2001:db8::9]:51820\t10.30.0.0/16\t300\t31\t32\toff\n");
  fs::create_directories(sandbox.host(STATE_DIR));
  write_file(sandbox.host(TUN_NAME_FILE), "utun7\n");
  write_file(sandbox.host(CONF_FILE), THREE_PEERS_CONF);
  sandbox.start();

  // One call could be right by the luck of the order, so the answer has to stay the same when
  // asked again.
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(sandbox.request("status\n"), "{\"up\":true,\"handshake\":100,\"rx\":11,\"tx\":12}\n") << call;
  }
}

TEST_F(StatusE2e, status_is_down_when_wg_fails_for_a_gone_interface) {
  Sandbox sandbox;
  sandbox.install_fake(HOMEBREW_BIN, "wg");
  sandbox.script("wg", "echo 'Unable to access interface: No such device' >&2; exit 1");
  fs::create_directories(sandbox.host(STATE_DIR));
  // No newline ends the name here, and wg is still asked for utun7.
  write_file(sandbox.host(TUN_NAME_FILE), "utun7");
  sandbox.start();

  EXPECT_EQ(sandbox.request("status\n"), DOWN_STATUS);
  EXPECT_EQ(requested(sandbox), (Commands{{HOMEBREW_WG, {"show", "utun7", "dump"}}}));
}

}  // namespace

// Who can reach the daemon and what root runs: the socket is open to root
// alone until it belongs to the group admin, and a tool is taken only from
// where nobody but root can change it.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

const std::string TOOLS_WG = std::string(TOOLS_DIR) + "/wg";
const std::string LOCAL_WG = "/usr/local/bin/wg";
// The bare name, found on PATH: the recorder says where it was found.
const std::string PATH_WG = "/harness/bin/wg";

// A user of the Mac, and its group admin, as they are numbered there.
constexpr uid_t USER = 501;
constexpr gid_t ADMIN = 80;

class SecurityE2e : public SandboxTest {};

TEST_F(SecurityE2e, the_socket_is_root_only_until_chown_has_given_it_to_admin) {
  Sandbox sandbox;
  // The fake records the socket's mode at the moment it is started.
  sandbox.script("chown", "stat -c %a /var/run/zeltovpn-helper.sock > /harness/mode-at-chown");
  sandbox.start();
  ASSERT_EQ(sandbox.request("ping\n"), OK);
  EXPECT_EQ(read_file(sandbox.host("/harness/mode-at-chown")), "600\n");
}

void give(const Sandbox& s, const std::string& path, uid_t uid, gid_t gid) {
  ASSERT_EQ(::chown(s.host(path).c_str(), uid, gid), 0) << path;
}
void set_mode(const Sandbox& s, const std::string& path, unsigned mode) {
  fs::permissions(s.host(path), fs::perms(mode));
}

struct LookupCase {
  const char* name;
  std::vector<std::string> installed;  // where a wg is put, root's and 0755 at first
  std::function<void(Sandbox&)> change;
  std::string expected;  // the wg that "status" runs
};

TEST_F(SecurityE2e, root_runs_a_tool_only_from_where_nobody_but_root_can_change_it) {
  const std::vector<std::string> everywhere = {TOOLS_WG, HOMEBREW_WG, LOCAL_WG};
  const LookupCase cases[] = {
      {"every copy root's: the first place wins", everywhere, [](Sandbox&) {}, TOOLS_WG},
      {"a copy owned by a user", everywhere, [](Sandbox& s) { give(s, TOOLS_WG, USER, 0); }, HOMEBREW_WG},
      {"a copy that admin may write", everywhere,
       [](Sandbox& s) {
         give(s, TOOLS_WG, 0, ADMIN);
         set_mode(s, TOOLS_WG, 0775);
       },
       HOMEBREW_WG},
      {"a copy that only wheel may write besides root", everywhere, [](Sandbox& s) { set_mode(s, TOOLS_WG, 0775); },
       TOOLS_WG},
      {"a copy that anyone may write", everywhere, [](Sandbox& s) { set_mode(s, TOOLS_WG, 0757); }, HOMEBREW_WG},
      {"Homebrew's directory owned by the user who installed it",
       {HOMEBREW_WG, LOCAL_WG},
       [](Sandbox& s) { give(s, HOMEBREW_BIN, USER, ADMIN); },
       LOCAL_WG},
      {"a directory above the tools owned by a user", everywhere, [](Sandbox& s) { give(s, STATE_DIR, USER, 0); },
       HOMEBREW_WG},
      {"a directory above the tools that anyone may write", everywhere,
       [](Sandbox& s) { set_mode(s, STATE_DIR, 0777); }, HOMEBREW_WG},
      {"a root link to a copy in a user's directory",
       {HOMEBREW_WG, LOCAL_WG},
       [](Sandbox& s) {
         fs::create_directories(s.host(TOOLS_DIR));
         fs::create_symlink(HOMEBREW_WG, s.host(TOOLS_WG));
         give(s, HOMEBREW_BIN, USER, ADMIN);
       },
       LOCAL_WG},
      {"a root link to a root copy",
       {LOCAL_WG},
       [](Sandbox& s) {
         fs::create_directories(s.host(TOOLS_DIR));
         fs::create_symlink(LOCAL_WG, s.host(TOOLS_WG));
       },
       TOOLS_WG},
      // Its owner could turn the link to a script of theirs between the check and the start.
      {"a link in a user's directory to a root copy",
       {LOCAL_WG},
       [](Sandbox& s) {
         fs::create_symlink(LOCAL_WG, s.host(HOMEBREW_WG));
         give(s, HOMEBREW_BIN, USER, ADMIN);
       },
       LOCAL_WG},
      {"a root link that leads through a link in a user's directory",
       {LOCAL_WG},
       [](Sandbox& s) {
         fs::create_directories(s.host(TOOLS_DIR));
         fs::create_symlink(HOMEBREW_WG, s.host(TOOLS_WG));
         fs::create_symlink(LOCAL_WG, s.host(HOMEBREW_WG));
         give(s, HOMEBREW_BIN, USER, ADMIN);
       },
       LOCAL_WG},
      {"a directory named like the tool",
       {HOMEBREW_WG},
       [](Sandbox& s) { fs::create_directories(s.host(TOOLS_WG)); },
       HOMEBREW_WG},
      {"a link that leads nowhere",
       {LOCAL_WG},
       [](Sandbox& s) {
         fs::create_directories(s.host(TOOLS_DIR));
         fs::create_symlink("missing", s.host(TOOLS_WG));
       },
       LOCAL_WG},
      {"no copy root's alone: the name on PATH", everywhere,
       [](Sandbox& s) {
         for (const auto& wg : {TOOLS_WG, HOMEBREW_WG, LOCAL_WG}) give(s, wg, USER, ADMIN);
       },
       PATH_WG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    fs::create_directories(sandbox.host(STATE_DIR));
    write_file(sandbox.host(TUN_NAME_FILE), "utun7\n");
    for (const auto& wg : c.installed) sandbox.install_fake(fs::path(wg).parent_path().string(), "wg");
    sandbox.install_fake("/harness/bin", "wg");
    c.change(sandbox);
    sandbox.start();

    ASSERT_NE(sandbox.request("status\n"), "");

    EXPECT_EQ(sandbox.commands(), (Commands{CHOWN, {c.expected, {"show", "utun7", "dump"}}}));
  }
}

}  // namespace

// Who can reach the daemon: the socket is open to root alone until it belongs
// to the group admin, so no other group ever gets a moment to connect.
#include <string>

#include "sandbox.h"

namespace {

using harness::Sandbox;

class SecurityE2e : public harness::SandboxTest {};

TEST_F(SecurityE2e, the_socket_is_root_only_until_chown_has_given_it_to_admin) {
  Sandbox sandbox;
  // The fake records the socket's mode at the moment it is started.
  sandbox.script("chown", "stat -c %a /var/run/zeltovpn-helper.sock > /harness/mode-at-chown");
  sandbox.start();
  ASSERT_EQ(sandbox.request("ping\n"), "{\"ok\":true}\n");
  EXPECT_EQ(harness::read_file(sandbox.host("/harness/mode-at-chown")), "600\n");
}

}  // namespace

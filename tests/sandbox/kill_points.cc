/*
 * Crashes the daemon at a numbered external command and waits for it to come back. A test arms the
 * number through files under /harness, which the fakes' shell code reads; the request then runs
 * into the kill, and the keeper's next daemon is awaited through Sandbox::wait_restarted. Kill
 * points are numbered from the commands that rounds of work logged in an earlier run, so that run
 * has to log them before they can be counted.
 */
#include "kill_points.h"

namespace harness {

int commands_counted(const Sandbox& sandbox) {
  const std::string count = read_file(sandbox.host("/harness/count"));
  // A missing file also reads as empty and counts as 0; std::stoi stops at the newline that ends
  // the number.
  return count.empty() ? 0 : std::stoi(count);
}

void reset_count(Sandbox& sandbox) { write_file(sandbox.host("/harness/count"), "0\n"); }

void arm_kill_at(Sandbox& sandbox, int k) {
  reset_count(sandbox);
  write_file(sandbox.host("/harness/kill-at"), std::to_string(k) + "\n");
}

bool wait_for_file(const std::filesystem::path& path) {
  return eventually([&] { return std::filesystem::exists(path); }, WAIT_LIMIT);
}

::testing::AssertionResult killed_and_restarted(Sandbox& sandbox) {
  if (!wait_for_file(sandbox.host("/harness/killer-done"))) {
    return ::testing::AssertionFailure() << "the command that killed the daemon did not end; "
                                         << commands_counted(sandbox) << " commands ran";
  }
  sandbox.wait_restarted();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult crash_at(Sandbox& sandbox, int k, std::string_view request) {
  arm_kill_at(sandbox, k);
  const std::string reply = sandbox.request(request);
  // An empty reply is the sign of the kill: the connection ended before an answer. If the request
  // runs fewer than k commands, the daemon survives and its answer fails the assertion here.
  if (!reply.empty()) return ::testing::AssertionFailure() << "the daemon answered although killed: " << reply;
  return killed_and_restarted(sandbox);
}

::testing::AssertionResult serving_again(Sandbox& sandbox) {
  const auto answers = [&] {
    try {
      return sandbox.request("ping\n") == OK;
    } catch (const std::runtime_error&) {
      return false;  // No socket to connect to yet: the keeper has not started the next daemon.
    }
  };
  if (!eventually(answers, std::chrono::seconds(30), std::chrono::milliseconds(10))) {
    return ::testing::AssertionFailure() << "no daemon answered within 30 s";
  }
  // Sandbox still holds the old daemon's pid, which this call replaces; a second call for the same
  // restart would wait for yet another daemon.
  sandbox.wait_restarted();
  return ::testing::AssertionSuccess();
}

void tunnel_dies_with_the_daemon(Sandbox& sandbox) {
  sandbox.script("wg", KILL_POINT + "echo 'Unable to access interface: No such device' >&2; exit 1");
  sandbox.kill_daemon(SIGKILL);
}

int kill_points_of_round(const Sandbox& sandbox, std::string_view kind, std::size_t n) {
  return static_cast<int>(commands_of_round(sandbox, kind, n).size());
}

int startup_recovery_kill_points(const Sandbox& sandbox) {
  // The first start-up check is that of the daemon that brought the tunnel
  // up, which found nothing to look at; it ran no re-check.
  return kill_points_of_round(sandbox, "start-up check", 2) + kill_points_of_round(sandbox, "re-check", 1) +
         kill_points_of_round(sandbox, "recovery", 1);
}

bool state_file_gone(const Sandbox& sandbox) {
  return eventually([&] { return !std::filesystem::exists(sandbox.host(STATE_FILE)); }, WORK_LIMIT);
}

}  // namespace harness

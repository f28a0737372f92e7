// The daemon killed at a chosen external command, as a crash would: every
// scripted fake of a Mac whose `before_each` is KILL_POINT counts the
// commands, and at the armed one kills the daemon that started it. With
// SandboxOptions::kept_alive the keeper then starts it again, as launchd does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host.h"

namespace harness {

// Sourced first by every fake: counts the external commands and, at the one
// named in /harness/kill-at, kills the daemon that started it. The command
// itself then runs to its end, as a real tool outlives its parent (writes to
// the dead daemon's pipes fail instead of ending it); the test waits for
// /harness/killer-done before it goes on; /harness/killed-at names the command.
inline const std::string KILL_POINT = R"sh(
n=$(( $(cat /harness/count 2>/dev/null || echo 0) + 1 )); echo "$n" >/harness/count
if [ "$n" = "$(cat /harness/kill-at 2>/dev/null)" ]; then
  rm /harness/kill-at; echo "$0 $*" >/harness/killed-at
  trap '' PIPE; trap 'touch /harness/killer-done' EXIT; kill -KILL "$PPID"
fi
)sh";

// The commands counted since the count was last reset.
int commands_counted(const Sandbox& sandbox);
void reset_count(Sandbox& sandbox);
// Starts the count again and kills the daemon at the k-th command from now.
void arm_kill_at(Sandbox& sandbox, int k);
// Waits until the command that killed the daemon has ended and the keeper's
// next daemon listens.
::testing::AssertionResult killed_and_restarted(Sandbox& sandbox);
// Arms the kill at the k-th command from now, sends `request`, and brings the
// daemon back the way launchd would.
::testing::AssertionResult crash_at(Sandbox& sandbox, int k, std::string_view request);
bool wait_for_file(const std::filesystem::path& path);
// Asks until a daemon answers "ping" (one that is restarting, or busy with its
// start-up, makes the client wait or fail for a while), then until the
// keeper's daemon is the one that listens.
::testing::AssertionResult serving_again(Sandbox& sandbox);
// The tunnel dies with the daemon: wg (a kill point itself) no longer knows
// the interface, and the keeper's next daemon finds it gone at start-up.
void tunnel_dies_with_the_daemon(Sandbox& sandbox);
// The kill points of the n-th round of work of `kind` (host.h): every
// command it ran is one, in the order KILL_POINT counts them.
int kill_points_of_round(const Sandbox& sandbox, std::string_view kind, std::size_t n);
// Those of the recovery of the keeper's next daemon once the tunnel died with
// the one before: its start-up check, which finds wg failing, and the re-check
// that confirms the tunnel gone and puts the host back.
int startup_recovery_kill_points(const Sandbox& sandbox);
// The recovery of a start-up runs while the daemon already serves: true once
// it has removed STATE_FILE, within WORK_LIMIT.
bool state_file_gone(const Sandbox& sandbox);

// A few kill points at a time, each in a sandbox of its own: a kill point
// mostly waits for its sandbox's short-lived processes, seldom for a processor.
inline constexpr int KILL_POINTS_AT_ONCE = 3;

// Kills the daemon at each of the `commands` kill points: `crash` makes the
// kept-alive daemon of a fresh sandbox die at the k-th command and lets it
// finish what it must; then the host must be as before the tunnel, with
// `services` as they were. A fatal failure at one kill point ends the rest.
template <class Crash>
void at_every_kill_point(const char* what, int commands, Crash crash, const std::vector<Service>& services) {
  std::atomic<int> next = 1;
  std::atomic<int> restored = 0;
  const auto try_each = [&] {
    for (int k = next++; k <= commands && !::testing::Test::HasFatalFailure(); k = next++) {
      SCOPED_TRACE("killed at command " + std::to_string(k) + " of " + std::to_string(commands));
      Sandbox sandbox(SandboxOptions{.kept_alive = true});
      crash(sandbox, k);
      if (::testing::Test::HasFatalFailure()) return;
      const std::vector<std::string> wrong = host_not_restored(sandbox, services);
      EXPECT_EQ(wrong, std::vector<std::string>{});
      restored += wrong.empty();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < KILL_POINTS_AT_ONCE; ++i) threads.emplace_back(try_each);
  for (std::thread& thread : threads) thread.join();
  std::printf("%s: %d kill points tried, %d restored everything\n", what, commands, restored.load());
}

}  // namespace harness

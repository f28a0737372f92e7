// Following the network while a tunnel is up: the route monitor child, the
// pending re-check, the confirmation of a tunnel that stopped answering and
// the restart of a monitor that ended. One plain record, owned by the loop.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "exec/child.h"
#include "tunnel/follow.h"

namespace zelto {

// Idle, nothing here asks for a wake-up: only the monitor's output or a
// request does.
struct Following {
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration FIRST_MONITOR_BACKOFF = std::chrono::seconds(1);

  // The tunnel followed: the endpoint routes as applied and the tunnel's DNS
  // servers, read from the files at the first re-check and updated by each,
  // so that a record that cannot be written never makes the next re-check
  // repeat a change. Empty until then, and while nothing is followed.
  std::optional<FollowedTunnel> tunnel;
  // `route -n monitor`; empty while nothing is followed and while a monitor
  // that ended waits for `restart_at`.
  std::optional<Child> monitor;
  // When the monitor last started: one that ran for MAX_MONITOR_BACKOFF or
  // longer resets the back-off.
  Clock::time_point monitor_started{};
  // The monitor's output after its last line feed.
  std::string partial_line;
  // When the next re-check is due; empty while none is pending.
  std::optional<Clock::time_point> recheck_at;
  // When the DNS is checked once more after a burst of routing messages
  // (macOS's own daemons may put a service's DNS back after the burst's
  // re-check); empty while none is pending.
  std::optional<Clock::time_point> dns_check_at;
  // A re-check left a service whose DNS it could not take over, and one more
  // try is already pending or done; the next routing message allows another.
  bool takeover_retried = false;
  // When the last re-check ended: the next one comes MIN_RECHECK_GAP later at
  // the earliest. The epoch before the first.
  Clock::time_point last_recheck{};
  // When a check whose wg failed started; empty while no failure waits to be
  // confirmed. Reset by a check that finds the tunnel alive.
  std::optional<Clock::time_point> first_failure;
  // When a monitor that ended by itself is started again; empty otherwise.
  std::optional<Clock::time_point> restart_at;
  // The pause before the next restart of the monitor; doubles up to MAX_MONITOR_BACKOFF.
  Clock::duration backoff = FIRST_MONITOR_BACKOFF;
};

// Follows the tunnel recorded now: its record read, the monitor started
// afresh; whatever was pending is dropped.
void start_following(Following& following);
// Ends and reaps the monitor; whatever was pending is dropped with it.
void stop_following(Following& following);
// No monitor and nothing pending: the loop has only requests to wait for.
bool nothing_to_follow(const Following& following);

// The monitor's output descriptor for poll, -1 while there is none.
int monitor_output(const Following& following);
// Takes the monitor's complete lines; an event schedules a re-check and a
// second DNS check after the burst, the end of its output a restart after the
// back-off.
void read_monitor(Following& following);
// Milliseconds until the earliest pending moment, -1 for none.
int poll_timeout(const Following& following);
// Restarts the monitor and runs the re-check and the DNS check whose moments have come.
void run_due(Following& following);

// A tunnel recorded from before this start is either still there (launchd
// restarted the daemon under it) and followed again, or gone (a reboot, a
// crash of wireguard-go) and the host is put back; the record of an "up "
// that never finished is put back at once. Runs one check at most: a tunnel
// that does not answer is confirmed later, by a pending re-check of the loop.
void resume_or_recover(Following& following);

}  // namespace zelto

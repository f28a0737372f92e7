// Following the network while a tunnel is up: the route monitor child, the
// pending re-check, the confirmation of a tunnel that stopped answering and
// the restart of a monitor that ended. One plain record, owned by the loop.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "exec/child.h"

namespace zelto {

// Idle, nothing here asks for a wake-up: only the monitor's output or a
// request does.
struct Following {
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration FIRST_MONITOR_BACKOFF = std::chrono::seconds(1);

  std::optional<Child> monitor;
  Clock::time_point monitor_started{};
  std::string partial_line;
  std::optional<Clock::time_point> recheck_at;
  Clock::time_point last_recheck{};
  std::optional<Clock::time_point> first_failure;  // of `wg show`, not yet confirmed
  std::optional<Clock::time_point> restart_at;     // of a monitor that ended by itself
  Clock::duration backoff = FIRST_MONITOR_BACKOFF;
};

// Starts the monitor afresh; whatever was pending is dropped.
void start_following(Following& following);
// Ends and reaps the monitor; whatever was pending is dropped with it.
void stop_following(Following& following);
// No monitor and nothing pending: the loop has only requests to wait for.
bool nothing_to_follow(const Following& following);

// The monitor's output descriptor for poll, -1 while there is none.
int monitor_output(const Following& following);
// Takes the monitor's complete lines; an event schedules a re-check, the end
// of its output a restart after the back-off.
void read_monitor(Following& following);
// Milliseconds until the earliest pending moment, -1 for none.
int poll_timeout(const Following& following);
// Restarts the monitor and runs the re-check whose moments have come.
void run_due(Following& following);

// A tunnel recorded from before this start is either still there (launchd
// restarted the daemon under it) and followed again, or gone (a reboot, a
// crash of wireguard-go) and the host is put back. Blocks up to a second to
// confirm a tunnel that does not answer.
void resume_or_recover(Following& following);

}  // namespace zelto

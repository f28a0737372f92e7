// The loop's watch of the network while a tunnel is up: the route monitor
// child, the moments at which a round of following falls due, the
// confirmation of a tunnel that stopped answering and the restart of a
// monitor that ended. One plain record, owned by the loop; the rounds
// themselves run on the worker (control/rounds.h) and come back as reports.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "control/rounds.h"
#include "exec/child.h"
#include "tunnel/follow.h"

namespace zelto {

// Idle, nothing here asks for a wake-up: only the monitor's output or a
// request does.
struct Following {
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration FIRST_MONITOR_BACKOFF = std::chrono::seconds(1);

  // The tunnel followed: the endpoint routes as applied and the tunnel's DNS
  // servers, read from the files at the first re-check and updated by each
  // report, so that a record that cannot be written never makes the next
  // re-check repeat a change. Empty until then, and while nothing is followed.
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
  // Services whose DNS could not be taken over: the tries of the takeover so
  // far; empty while none are left alone.
  std::optional<unsigned> takeover_tries;
  // Rounds in a row that a tool's bound or the budget cut short: the next
  // try waits retry_after(failed_rounds). 0 after a round that ran whole.
  unsigned failed_rounds = 0;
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

// Follows the tunnel recorded now: the monitor started afresh; whatever was
// pending is dropped.
void start_following(Following& following);
// Ends and reaps the monitor; whatever was pending is dropped with it.
void stop_following(Following& following);
// No monitor and nothing pending.
bool nothing_to_follow(const Following& following);

// The monitor's output descriptor for poll, -1 while there is none.
int monitor_output(const Following& following);
// Takes the monitor's complete lines; an event schedules a re-check and a
// second DNS check after the burst, the end of its output a restart after the
// back-off.
void read_monitor(Following& following);
// Milliseconds until the earliest pending moment, -1 for none; while the
// worker is `busy` only the monitor's restart counts (the rest waits for it).
int poll_timeout(const Following& following, bool busy);
// Restarts the monitor when its moment has come.
void restart_monitor_if_due(Following& following);
// The round whose moment has come, taken off the timers: a re-check before a
// DNS check, which it makes needless when that one is due as well.
std::optional<RoundInput> take_due_round(Following& following);
// Takes a round's report: the tunnel as it left it, and the moments at which
// it is asked again. A DNS check that fell due while a round that checked
// the DNS ran is dropped.
void take_report(Following& following, const RoundReport& report);
// Services left alone by "up ": tried again TAKEOVER_RETRY_AFTER after
// following starts.
void retry_takeover(Following& following);
// A re-check at once.
void recheck_now(Following& following);

}  // namespace zelto

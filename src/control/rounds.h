// The rounds of following, carried out by the worker: a re-check, a DNS
// check, the start-up check. Each gets what the loop knows of the tunnel,
// gathers, decides (tunnel/follow.h) and does within one budget
// (exec/round.h), and reports back what the loop's timers need; it never
// touches the loop's record itself.
#pragma once

#include <chrono>
#include <optional>

#include <string>

#include "exec/round.h"
#include "tunnel/follow.h"

namespace zelto {

enum class RoundKind { recheck, dns_check, start_up };

struct RoundInput {
  RoundKind kind = RoundKind::recheck;
  // The tunnel followed as the last round left it; none until a round read it.
  std::optional<FollowedTunnel> tunnel;
  // When a check whose wg failed started; none while no failure waits to be confirmed.
  std::optional<std::chrono::steady_clock::time_point> first_failure;
};

struct RoundReport {
  RoundKind kind = RoundKind::recheck;
  RoundEnd end = RoundEnd::running;  // running: it ran whole
  bool following = true;             // false: nothing to follow any more (no record, or the host put back)
  bool start_following = false;      // the start-up found a tunnel to follow
  bool recheck_now = false;          // the start-up resumed a tunnel: what changed while no daemon ran
  std::optional<FollowedTunnel> tunnel = std::nullopt;
  std::optional<std::chrono::steady_clock::time_point> first_failure = std::nullopt;
  // A first failure of wg: the check is asked again at this moment.
  std::optional<std::chrono::steady_clock::time_point> ask_again_at = std::nullopt;
  // Services whose DNS could not be taken over: worth another try.
  bool takeover_left = false;
  // The tunnel is gone: the host is to be put back as "down" does, for this
  // reason (the log's), once the loop has ended the monitor.
  std::optional<std::string> recover_why = std::nullopt;
};

// The round's marks in the log ("re-check: started" ... "re-check: finished").
std::string_view round_name(RoundKind kind);

// Carries out one round; `stop` ends it at its next command boundary.
RoundReport run_round(const RoundInput& input, StopRequest& stop);

}  // namespace zelto

#include "control/rounds.h"

#include <string>
#include <string_view>

#include "log/log.h"
#include "netsettings/state.h"
#include "netsettings/state_dir.h"
#include "tunnel/kill_switch.h"

namespace zelto {
namespace {

using Clock = std::chrono::steady_clock;

// STATE_DIR that "up " would refuse is no ground to act on: what it holds
// may be anybody's.
bool state_dir_usable(std::string_view when) {
  const Status roots = check_state_dir();
  if (!roots.ok()) log_warn(std::string(when) + ": the state directory is not root's alone; acting on nothing: " + roots.error());
  return roots.ok();
}

// STATE_FILE, read once for the whole of a round.
struct Recorded {
  bool gone = false;                // no record: following ends
  std::optional<SavedState> state;  // none too when nothing can be acted on (logged)
};

Recorded read_record(std::string_view when) {
  if (!state_dir_usable(when)) return {};
  Result<std::optional<SavedState>> state = read_state();
  if (!state.ok()) {
    log_warn(std::string(when) + ": the state record could not be read; still following: " + state.error());
    return {};
  }
  const bool gone = !state.value().has_value();
  return {gone, std::move(state).value()};
}

// The host is put back as "down" does, by the worker's next job: the loop
// first ends the route monitor, which pkill must never meet.
void recover_host(std::string_view why, RoundReport& report) {
  report.following = false;
  report.recover_why = std::string(why);
}

// Acts on the verdict on a check that started at `started`, for the tunnel
// of `state`.
void act_on(const TunnelCheck& check, Clock::time_point started, const SavedState& state, RoundReport& report) {
  switch (judge_check(check.health, report.first_failure, started)) {
    case CheckVerdict::follow:
      report.first_failure.reset();
      report.takeover_left = follow_network(check.interface, state, *report.tunnel);
      return;
    case CheckVerdict::ask_again:
      if (!report.first_failure) report.first_failure = started;
      report.ask_again_at = *report.first_failure + CONFIRM_GONE_AFTER;
      return;
    case CheckVerdict::carry_on: return log_warn("the tunnel could not be checked; still following: " + check.why);
    case CheckVerdict::recover: return recover_host(check.why, report);
  }
}

void recheck(RoundReport& report) {
  const Recorded recorded = read_record("re-check");
  if (recorded.gone) {
    report.following = false;
    return;
  }
  if (!recorded.state) return;
  if (!report.tunnel) {
    // Gateways taken for "none recorded" would move every host route.
    const Result<FollowRecord> record = read_follow_record();
    if (!record.ok()) return log_warn("re-check: the follow record could not be read; nothing changed: " + record.error());
    report.tunnel = followed_tunnel(*recorded.state, record.value());
  }
  const Clock::time_point started = Clock::now();
  act_on(classify_tunnel(look_at_tunnel()), started, *recorded.state, report);
}

void check_dns(RoundReport& report) {
  const Recorded recorded = read_record("DNS check");
  if (recorded.gone) {
    report.following = false;
    return;
  }
  if (recorded.state && report.tunnel) check_dns_again(*recorded.state, report.tunnel->dns);
}

// STATE_DIR and STATE_FILE as the start-up finds them; the tunnel is looked
// at only once they ask for it.
StartSeen look_at_start() {
  StartSeen seen;
  const Status roots = check_state_dir();
  if (roots.ok()) {
    seen.state_dir = StateDirSeen::usable;
    seen.state = read_state();
  } else {
    seen.state_dir = roots.error_kind() == ErrorKind::absent ? StateDirSeen::absent : StateDirSeen::not_roots;
    seen.state_dir_error = roots.error();
  }
  return seen;
}

// A tunnel recorded from before this start is either still there (launchd
// restarted the daemon under it) and followed again, with a re-check at once
// for what changed while no daemon ran, or gone (a reboot, a crash of
// wireguard-go) and the host is put back; the record of an "up " that never
// finished is put back at once. A tunnel that does not answer is confirmed
// later, by a re-check of the loop.
void start_up(RoundReport& report) {
  StartSeen seen = look_at_start();
  StartAction action = decide_at_start(seen);
  const Clock::time_point started = Clock::now();
  if (action == StartAction::look_at_tunnel) {
    seen.tunnel = classify_tunnel(look_at_tunnel());
    action = decide_at_start(seen);
  }
  report.following = false;
  switch (action) {
    case StartAction::nothing: return log_info("at start-up: no tunnel");
    case StartAction::leave_alone:
      return log_warn("at start-up: the state directory is not root's alone; acting on nothing: " + seen.state_dir_error);
    case StartAction::look_at_tunnel: return;  // never: the tunnel was looked at
    case StartAction::follow_unread:
      log_warn("at start-up: the state record could not be read; following, checked again at the next event: " +
               seen.state.error());
      report.following = report.start_following = true;
      return;
    case StartAction::recover_unfinished: return recover_host("at start-up: an unfinished up or down", report);
    case StartAction::recover_gone: return recover_host("at start-up: " + seen.tunnel->why, report);
    case StartAction::resume:
      report.following = report.start_following = report.recheck_now = true;
      return log_info("at start-up: tunnel " + seen.tunnel->interface + " resumed");
    case StartAction::resume_and_confirm: break;
  }
  report.following = report.start_following = true;
  const SavedState& state = *seen.state.value();
  // Unread, the record is read again by the first re-check that needs it.
  if (const Result<FollowRecord> record = read_follow_record(); record.ok()) {
    report.tunnel = followed_tunnel(state, record.value());
  }
  log_info("at start-up: tunnel " + seen.tunnel->interface + " did not answer; asking again");
  act_on(*seen.tunnel, started, state, report);
}

}  // namespace

std::string_view round_name(RoundKind kind) {
  switch (kind) {
    case RoundKind::recheck: return "re-check";
    case RoundKind::dns_check: return "DNS check";
    case RoundKind::start_up: return "start-up check";
  }
  return "";
}

RoundReport run_round(const RoundInput& input, StopRequest& stop) {
  RoundReport report;
  report.kind = input.kind;
  report.tunnel = input.tunnel;
  report.first_failure = input.first_failure;
  RoundScope round(round_name(input.kind), stop);
  switch (input.kind) {
    case RoundKind::recheck:
      recheck(report);
      // Other programs reload pf (Internet Sharing among them): our block is
      // put back by the round that notices.
      kill_switch_recheck();
      break;
    case RoundKind::dns_check: check_dns(report); break;
    case RoundKind::start_up: start_up(report); break;
  }
  report.end = round.ended();
  if (report.end != RoundEnd::running) {
    log_info(std::string(round_name(input.kind)) + ": cut short: " + std::string(describe_round_end(report.end)));
  }
  return report;
}

}  // namespace zelto

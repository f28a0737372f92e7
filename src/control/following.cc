#include "control/following.h"

#include <algorithm>
#include <ctime>
#include <string_view>

#include "base/fd.h"
#include "log/log.h"
#include "netsettings/route_monitor.h"
#include "netsettings/state.h"
#include "netsettings/state_dir.h"
#include "paths.h"
#include "tunnel/follow.h"
#include "tunnel/kill_switch.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using Clock = Following::Clock;

// Routing messages come in bursts: the first re-check starts a moment after
// the first of them, so that the lines read together count once; what comes
// while it runs leads to one more, at most five a second in a storm.
constexpr Clock::duration RECHECK_DELAY = 20ms;
constexpr Clock::duration MIN_RECHECK_GAP = 200ms;
// macOS's own daemons may put a service's DNS back after the change that
// caused the burst: the DNS is checked once more this long after its last event.
constexpr Clock::duration DNS_CHECK_AFTER = 2s;
// A service whose DNS could not be taken over is tried again this much later.
constexpr Clock::duration TAKEOVER_RETRY_AFTER = 3s;
constexpr Clock::duration MAX_MONITOR_BACKOFF = 60s;
// A monitor line longer than this is not one of ours to read; it is dropped.
constexpr std::size_t MAX_MONITOR_LINE = 64 * 1024;

bool due(const std::optional<Clock::time_point>& moment) { return moment && *moment <= Clock::now(); }

void schedule_recheck_at(Following& following, Clock::time_point at) {
  at = std::max(at, following.last_recheck + MIN_RECHECK_GAP);
  if (!following.recheck_at || at < *following.recheck_at) following.recheck_at = at;
}

void schedule_recheck(Following& following) { schedule_recheck_at(following, Clock::now() + RECHECK_DELAY); }

// Once after the re-check of a burst, not again until the next burst: a
// service whose query keeps failing never keeps the daemon awake.
void retry_takeover_later(Following& following) {
  if (following.takeover_retried) return;
  following.takeover_retried = true;
  schedule_recheck_at(following, Clock::now() + TAKEOVER_RETRY_AFTER);
}

void schedule_monitor_restart(Following& following) {
  following.monitor.reset();
  following.partial_line.clear();
  const Clock::time_point now = Clock::now();
  if (now - following.monitor_started >= MAX_MONITOR_BACKOFF) following.backoff = Following::FIRST_MONITOR_BACKOFF;
  following.restart_at = now + following.backoff;
  log_warn("route monitor ended; restart in " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(following.backoff).count()) + " s");
  following.backoff = std::min(following.backoff * 2, MAX_MONITOR_BACKOFF);
}

void start_monitor(Following& following) {
  following.restart_at.reset();
  following.monitor_started = Clock::now();
  Result<Child> monitor = Child::start(ROUTE, {"-n", "monitor"});
  if (!monitor.ok()) {
    log_warn("route monitor could not be started: " + monitor.error());
    return schedule_monitor_restart(following);
  }
  following.monitor = std::move(monitor).value();
  log_info("route monitor started");
}

// STATE_DIR that "up " would refuse is no ground to act on: what it holds
// may be anybody's.
bool state_dir_usable(std::string_view when) {
  const Status roots = check_state_dir();
  if (!roots.ok()) log_warn(std::string(when) + ": the state directory is not root's alone; acting on nothing: " + roots.error());
  return roots.ok();
}

// Acts on the verdict on a check that started at `started`, for the tunnel
// of `state`; false once following has ended.
bool act_on(Following& following, const TunnelCheck& check, Clock::time_point started, const SavedState& state) {
  switch (judge_check(check.health, following.first_failure, started)) {
    case CheckVerdict::follow:
      following.first_failure.reset();
      if (follow_network(check.interface, state, *following.tunnel)) retry_takeover_later(following);
      return true;
    case CheckVerdict::ask_again:
      if (!following.first_failure) following.first_failure = started;
      following.recheck_at = *following.first_failure + CONFIRM_GONE_AFTER;
      return true;
    case CheckVerdict::carry_on: log_warn("the tunnel could not be checked; still following: " + check.why); return true;
    case CheckVerdict::recover:
      stop_following(following);
      recover(check.why);
      return false;
  }
  return true;
}

// STATE_FILE, read once for the whole of a re-check or a DNS check.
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

void recheck(Following& following) {
  following.recheck_at.reset();
  const Recorded recorded = read_record("re-check");
  if (recorded.gone) return stop_following(following);
  if (!recorded.state) return;
  if (!following.tunnel) {
    // Gateways taken for "none recorded" would move every host route.
    const Result<FollowRecord> record = read_follow_record();
    if (!record.ok()) return log_warn("re-check: the follow record could not be read; nothing changed: " + record.error());
    following.tunnel = followed_tunnel(*recorded.state, record.value());
  }
  const Clock::time_point started = Clock::now();
  // This re-check checks the DNS too.
  if (following.dns_check_at && *following.dns_check_at <= started) following.dns_check_at.reset();
  if (act_on(following, classify_tunnel(look_at_tunnel()), started, *recorded.state)) {
    following.last_recheck = Clock::now();
  }
}

void check_dns(Following& following) {
  following.dns_check_at.reset();
  const Recorded recorded = read_record("DNS check");
  if (recorded.gone) return stop_following(following);
  if (recorded.state && following.tunnel) check_dns_again(*recorded.state, following.tunnel->dns);
}

}  // namespace

void start_following(Following& following) {
  stop_following(following);
  start_monitor(following);
}

void stop_following(Following& following) {
  if (following.monitor) log_info("route monitor stopped");
  following = Following{};
}

bool nothing_to_follow(const Following& following) {
  return !following.monitor && !following.recheck_at && !following.dns_check_at && !following.restart_at;
}

int monitor_output(const Following& following) { return following.monitor ? following.monitor->output() : -1; }

void read_monitor(Following& following) {
  const bool open = following.monitor->read_available(following.partial_line);
  std::string_view rest = following.partial_line;
  bool event = false;
  for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1)) {
    event = event || is_route_event(rest.substr(0, lf));
  }
  following.partial_line = rest.size() > MAX_MONITOR_LINE ? std::string() : std::string(rest);
  if (event) {
    schedule_recheck(following);
    following.dns_check_at = Clock::now() + DNS_CHECK_AFTER;
    following.takeover_retried = false;
  }
  if (!open) schedule_monitor_restart(following);
}

int poll_timeout(const Following& following) {
  std::optional<Clock::time_point> next;
  for (const auto& moment : {following.recheck_at, following.dns_check_at, following.restart_at}) {
    if (moment && (!next || *moment < *next)) next = moment;
  }
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 24 * 3600 * 1000));
}

void run_due(Following& following) {
  if (due(following.restart_at)) {
    start_monitor(following);
    schedule_recheck(following);  // what changed while nobody watched
  }
  if (due(following.recheck_at)) {
    recheck(following);
    kill_switch_recheck();
  }
  if (due(following.dns_check_at)) check_dns(following);
}

namespace {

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

}  // namespace

void resume_or_recover(Following& following) {
  StartSeen seen = look_at_start();
  StartAction action = decide_at_start(seen);
  const Clock::time_point started = Clock::now();
  if (action == StartAction::look_at_tunnel) {
    seen.tunnel = classify_tunnel(look_at_tunnel());
    action = decide_at_start(seen);
  }
  switch (action) {
    case StartAction::nothing: return log_info("at start-up: no tunnel");
    case StartAction::leave_alone:
      return log_warn("at start-up: the state directory is not root's alone; acting on nothing: " + seen.state_dir_error);
    case StartAction::look_at_tunnel: return;  // never: the tunnel was looked at
    case StartAction::follow_unread:
      log_warn("at start-up: the state record could not be read; following, checked again at the next event: " +
               seen.state.error());
      return start_following(following);
    case StartAction::recover_unfinished: return recover("at start-up: an unfinished up or down");
    case StartAction::recover_gone: return recover("at start-up: " + seen.tunnel->why);
    case StartAction::resume:
      start_following(following);
      return log_info("at start-up: tunnel " + seen.tunnel->interface + " resumed");
    case StartAction::resume_and_confirm: break;
  }
  start_following(following);
  const SavedState& state = *seen.state.value();
  // Unread, the record is read again by the first re-check that needs it.
  if (const Result<FollowRecord> record = read_follow_record(); record.ok()) {
    following.tunnel = followed_tunnel(state, record.value());
  }
  log_info("at start-up: tunnel " + seen.tunnel->interface + " did not answer; asking again");
  (void)act_on(following, *seen.tunnel, started, state);
}

}  // namespace zelto

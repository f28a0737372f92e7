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

namespace zelto {
namespace {

using namespace std::chrono_literals;
using Clock = Following::Clock;

// Routing messages come in bursts; one re-check after the burst settles.
constexpr Clock::duration RECHECK_DELAY = 500ms;
constexpr Clock::duration MIN_RECHECK_GAP = 500ms;
constexpr Clock::duration MAX_MONITOR_BACKOFF = 60s;
// A monitor line longer than this is not one of ours to read; it is dropped.
constexpr std::size_t MAX_MONITOR_LINE = 64 * 1024;

bool due(const std::optional<Clock::time_point>& moment) { return moment && *moment <= Clock::now(); }

void schedule_recheck(Following& following) {
  if (following.recheck_at) return;
  following.recheck_at = std::max(Clock::now() + RECHECK_DELAY, following.last_recheck + MIN_RECHECK_GAP);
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

// Acts on the verdict on a check that started at `started`; false once
// following has ended.
bool act_on(Following& following, const TunnelCheck& check, Clock::time_point started) {
  switch (judge_check(check.health, following.first_failure, started)) {
    case CheckVerdict::follow:
      following.first_failure.reset();
      follow_network(check.interface, *following.tunnel);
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

void recheck(Following& following) {
  following.recheck_at.reset();
  if (!state_dir_usable("re-check")) return;
  const Result<std::optional<SavedState>> state = read_state();
  if (!state.ok()) {
    log_warn("the state record could not be read; still following: " + state.error());
    return;
  }
  if (!state.value()) return stop_following(following);
  // Following may have started while the record could not be read.
  if (following.tunnel->route.endpoint.empty()) following.tunnel = load_followed_tunnel();
  const Clock::time_point started = Clock::now();
  if (act_on(following, check_tunnel(), started)) following.last_recheck = Clock::now();
}

}  // namespace

void start_following(Following& following) {
  stop_following(following);
  following.tunnel = load_followed_tunnel();
  start_monitor(following);
}

void stop_following(Following& following) {
  if (following.monitor) log_info("route monitor stopped");
  following = Following{};
}

bool nothing_to_follow(const Following& following) {
  return !following.monitor && !following.recheck_at && !following.restart_at;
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
  if (event) schedule_recheck(following);
  if (!open) schedule_monitor_restart(following);
}

int poll_timeout(const Following& following) {
  std::optional<Clock::time_point> next = following.recheck_at;
  if (following.restart_at && (!next || *following.restart_at < *next)) next = following.restart_at;
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 24 * 3600 * 1000));
}

void run_due(Following& following) {
  if (due(following.restart_at)) {
    start_monitor(following);
    schedule_recheck(following);  // what changed while nobody watched
  }
  if (due(following.recheck_at)) recheck(following);
}

void resume_or_recover(Following& following) {
  const Status roots = check_state_dir();
  if (!roots.ok()) {
    if (roots.error() == os_error(ENOENT)) return log_info("at start-up: no tunnel");
    return log_warn("at start-up: the state directory is not root's alone; acting on nothing: " + roots.error());
  }
  const Result<std::optional<SavedState>> state = read_state();
  if (!state.ok()) {
    log_warn("at start-up: the state record could not be read; following, checked again at the next event: " + state.error());
    return start_following(following);
  }
  if (!state.value()) return log_info("at start-up: no tunnel");
  if (!state.value()->finished) return recover("at start-up: an unfinished up or down");
  const Clock::time_point started = Clock::now();
  const TunnelCheck check = check_tunnel();
  if (check.health == TunnelHealth::gone) return recover("at start-up: " + check.why);
  start_following(following);
  if (check.health == TunnelHealth::alive) return log_info("at start-up: tunnel " + check.interface + " resumed");
  log_info("at start-up: tunnel " + check.interface + " did not answer; asking again");
  (void)act_on(following, check, started);
}

}  // namespace zelto

#include "control/following.h"

#include <algorithm>
#include <ctime>
#include <string_view>

#include "exec/fd.h"
#include "netsettings/route_monitor.h"
#include "paths.h"
#include "tunnel/follow.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using Clock = Following::Clock;

// Routing messages come in bursts; one re-check after the burst settles.
constexpr Clock::duration RECHECK_DELAY = 500ms;
constexpr Clock::duration MIN_RECHECK_GAP = 500ms;
// A wg that fails once may only be slow: gone takes a second failure this much later.
constexpr Clock::duration CONFIRM_GONE_AFTER = 1s;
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
  following.backoff = std::min(following.backoff * 2, MAX_MONITOR_BACKOFF);
}

void start_monitor(Following& following) {
  following.restart_at.reset();
  following.monitor_started = Clock::now();
  Result<Child> monitor = Child::start(ROUTE, {"-n", "monitor"});
  if (!monitor.ok()) return schedule_monitor_restart(following);
  following.monitor = std::move(monitor).value();
}

void recheck(Following& following) {
  following.recheck_at.reset();
  if (!tunnel_recorded()) return stop_following(following);
  const Clock::time_point started = Clock::now();
  const TunnelCheck check = check_tunnel();
  if (check.health == TunnelHealth::alive) {
    following.first_failure.reset();
    follow_network(check);
  } else if (check.health == TunnelHealth::unanswered &&
             (!following.first_failure || started - *following.first_failure < CONFIRM_GONE_AFTER)) {
    if (!following.first_failure) following.first_failure = started;
    following.recheck_at = *following.first_failure + CONFIRM_GONE_AFTER;
  } else {
    stop_following(following);
    recover();
    return;
  }
  following.last_recheck = Clock::now();
}

void sleep_for(Clock::duration duration) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  timespec left{static_cast<std::time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  (void)retry_eintr([&] { return ::nanosleep(&left, &left); });
}

}  // namespace

void start_following(Following& following) {
  following = Following{};
  start_monitor(following);
}

void stop_following(Following& following) { following = Following{}; }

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
  if (!tunnel_recorded()) return;
  TunnelCheck check = check_tunnel();
  if (check.health == TunnelHealth::unanswered) {
    sleep_for(CONFIRM_GONE_AFTER);
    check = check_tunnel();
  }
  if (check.health == TunnelHealth::alive) return start_following(following);
  recover();
}

}  // namespace zelto

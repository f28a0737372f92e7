#include "control/network_watch.h"

#include <algorithm>
#include <string_view>

#include "control/backoff.h"
#include "log/log.h"
#include "netsettings/route_monitor.h"
#include "paths.h"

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
constexpr Clock::duration MAX_MONITOR_BACKOFF = 60s;
// A monitor line longer than this is not one of ours to read; it is dropped.
constexpr std::size_t MAX_MONITOR_LINE = 64 * 1024;

bool due(const std::optional<Clock::time_point>& moment, Clock::time_point now) { return moment && *moment <= now; }

void schedule_recheck_at(Following& following, Clock::time_point at) {
  at = std::max(at, following.last_recheck + MIN_RECHECK_GAP);
  if (!following.recheck_at || at < *following.recheck_at) following.recheck_at = at;
}

void schedule_recheck(Following& following) { schedule_recheck_at(following, Clock::now() + RECHECK_DELAY); }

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

// The takeover's next try, unless an earlier moment is already set.
void schedule_takeover(Following& following) {
  const unsigned tries = following.takeover_tries.value_or(0);
  following.takeover_tries = tries + 1;
  schedule_recheck_at(following, Clock::now() + takeover_retry_after(tries));
}

// A round cut short by a tool or its budget is tried again after the
// back-off, or sooner at the next routing message.
void schedule_retry(Following& following, RoundKind kind) {
  ++following.failed_rounds;
  const Clock::time_point at = Clock::now() + retry_after(following.failed_rounds);
  if (kind == RoundKind::dns_check) {
    if (!following.dns_check_at || at < *following.dns_check_at) following.dns_check_at = at;
  } else {
    schedule_recheck_at(following, at);
  }
}

// The round that ran when the DNS check fell due checked the DNS itself. Said
// in the log: whether a second check came is what an operator looks for
// when a service's DNS was put back after a change.
void drop_dns_check(Following& following) {
  following.dns_check_at.reset();
  log_info("DNS check: dropped: the round under way when it fell due checked the DNS");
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
  }
  if (!open) schedule_monitor_restart(following);
}

int poll_timeout(const Following& following, bool busy) {
  std::optional<Clock::time_point> next = following.restart_at;
  if (!busy) {
    for (const auto& moment : {following.recheck_at, following.dns_check_at}) {
      if (moment && (!next || *moment < *next)) next = moment;
    }
  }
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 24 * 3600 * 1000));
}

void restart_monitor_if_due(Following& following) {
  if (!due(following.restart_at, Clock::now())) return;
  start_monitor(following);
  schedule_recheck(following);  // what changed while nobody watched
}

std::optional<RoundInput> take_due_round(Following& following) {
  const Clock::time_point now = Clock::now();
  if (due(following.recheck_at, now)) {
    following.recheck_at.reset();
    // This re-check checks the DNS too.
    if (due(following.dns_check_at, now)) drop_dns_check(following);
    return RoundInput{RoundKind::recheck, following.tunnel, following.first_failure};
  }
  if (due(following.dns_check_at, now)) {
    following.dns_check_at.reset();
    return RoundInput{RoundKind::dns_check, following.tunnel, following.first_failure};
  }
  return std::nullopt;
}

void take_report(Following& following, const RoundReport& report) {
  if (report.start_following) start_following(following);
  if (!report.following) return stop_following(following);
  const Clock::time_point now = Clock::now();
  following.tunnel = report.tunnel;
  following.first_failure = report.first_failure;
  if (report.kind != RoundKind::start_up && due(following.dns_check_at, now)) drop_dns_check(following);
  if (report.kind == RoundKind::recheck) following.last_recheck = now;
  if (report.recheck_now) recheck_now(following);
  if (report.ask_again_at) following.recheck_at = *report.ask_again_at;
  if (retry_round(report.end)) return schedule_retry(following, report.kind);
  if (report.end == RoundEnd::running) following.failed_rounds = 0;
  if (report.kind != RoundKind::recheck || report.end != RoundEnd::running) return;
  if (report.takeover_left) {
    schedule_takeover(following);
  } else {
    following.takeover_tries.reset();
  }
}

void retry_takeover(Following& following) { schedule_takeover(following); }

void recheck_now(Following& following) { following.recheck_at = Clock::now(); }

}  // namespace zelto

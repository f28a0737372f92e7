#include "control/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "control/protocol.h"
#include "exec/child.h"
#include "exec/fd.h"
#include "exec/run.h"
#include "netsettings/route_monitor.h"
#include "paths.h"
#include "tunnel/follow.h"

namespace zelto {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Routing messages come in bursts; one re-check after the burst settles.
constexpr Clock::duration RECHECK_DELAY = 500ms;
constexpr Clock::duration MIN_RECHECK_GAP = 500ms;
// A wg that fails once may only be slow: gone takes a second failure this much later.
constexpr Clock::duration CONFIRM_GONE_AFTER = 1s;
constexpr Clock::duration FIRST_MONITOR_BACKOFF = 1s;
constexpr Clock::duration MAX_MONITOR_BACKOFF = 60s;
// A monitor line longer than this is not one of ours to read; it is dropped.
constexpr std::size_t MAX_MONITOR_LINE = 64 * 1024;

// What the loop keeps while it follows the network for an up tunnel. Idle,
// nothing here asks for a wake-up: only the monitor's output or a request does.
struct Following {
  std::optional<Child> monitor;
  Clock::time_point monitor_started{};
  std::string partial_line;
  std::optional<Clock::time_point> recheck_at;
  Clock::time_point last_recheck{};
  std::optional<Clock::time_point> first_failure;  // of `wg show`, not yet confirmed
  std::optional<Clock::time_point> restart_at;     // of a monitor that ended by itself
  Clock::duration backoff = FIRST_MONITOR_BACKOFF;
};

// Children get the daemon's descriptors 0, 1 and 2; if one was closed at
// start, a socket could take its number and leak into every child.
void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = retry_eintr([] { return ::open("/dev/null", O_RDWR); });
    if (null > 2) ::close(null);
  }
}

Result<UniqueFd> new_unix_socket() {
#if defined(SOCK_CLOEXEC)
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error{os_error(errno)};
#else
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.valid() || !set_cloexec(fd.get())) return Error{os_error(errno)};
#endif
#if defined(SO_NOSIGPIPE)
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == -1) return Error{os_error(errno)};
#endif
  return fd;
}

Result<UniqueFd> listen_on(std::string_view path) {
  Result<UniqueFd> fd = new_unix_socket();
  if (!fd.ok()) return fd;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // Bound under a umask that leaves only root in; the group gets in only once
  // chown and chmod have run, so nobody else can connect in between.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd.value().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound == -1) return Error{os_error(bind_errno)};
  if (::listen(fd.value().get(), -1) == -1) return Error{os_error(errno)};
  return fd;
}

UniqueFd accept_connection(int listener) {
#if defined(__linux__)
  return UniqueFd(retry_eintr([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }));
#else
  UniqueFd fd(retry_eintr([&] { return ::accept(listener, nullptr, nullptr); }));
  if (fd.valid() && !set_cloexec(fd.get())) fd.reset();
  return fd;
#endif
}

// Owner and group first, mode second: a socket created in a directory of
// another group takes that group, which must not get in even for a moment.
// Without a successful chown the group is not admin, so root alone stays in.
void open_socket_to_admin() {
  const Result<int> chowned = run_attached(CHOWN, {"root:admin", SOCKET_PATH});
  if (!chowned.ok() || !WIFEXITED(chowned.value()) || WEXITSTATUS(chowned.value()) != 0) return;
  (void)retry_eintr([] { return ::chmod(SOCKET_PATH, 0660); });
}

// A failure that persists (EMFILE, ENFILE, ENOBUFS) would otherwise have the
// loop retry at once, for ever, on a whole core.
void pause_after_failed_accept(int err) {
  if (err == EINTR || err == ECONNABORTED) return;
  timespec pause{0, 100'000'000};
  (void)retry_eintr([&] { return ::nanosleep(&pause, &pause); });
}

void schedule_recheck(Following& following) {
  if (following.recheck_at) return;
  following.recheck_at = std::max(Clock::now() + RECHECK_DELAY, following.last_recheck + MIN_RECHECK_GAP);
}

void schedule_monitor_restart(Following& following) {
  following.monitor.reset();
  following.partial_line.clear();
  const Clock::time_point now = Clock::now();
  if (now - following.monitor_started >= MAX_MONITOR_BACKOFF) following.backoff = FIRST_MONITOR_BACKOFF;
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

void start_following(Following& following) {
  following = Following{};
  start_monitor(following);
}

// Ends and reaps the monitor; whatever was pending is dropped with it.
void stop_following(Following& following) { following = Following{}; }

// Takes the monitor's complete lines; an event schedules a re-check, the end
// of its output a restart.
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

// Milliseconds until the earliest of the pending moments, -1 for none.
int poll_timeout(const Following& following) {
  std::optional<Clock::time_point> next = following.recheck_at;
  if (following.restart_at && (!next || *following.restart_at < *next)) next = following.restart_at;
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 24 * 3600 * 1000));
}

bool due(const std::optional<Clock::time_point>& moment) { return moment && *moment <= Clock::now(); }

// "down" and "up " end the monitor before anything else, so that it is never
// a child that pkill or a tear-down could meet; a tunnel left recorded is
// followed from then on.
void handle(UniqueFd connection, Following& following) {
  std::optional<IncomingRequest> request = read_request(std::move(connection));
  if (!request) return;
  const RequestKind kind = parse_request(request->command).kind;
  const bool changes_tunnel = kind == RequestKind::down || kind == RequestKind::up;
  if (changes_tunnel) stop_following(following);
  const std::string reply = reply_to(request->command);
  if (changes_tunnel && tunnel_recorded()) start_following(following);
  send_reply(std::move(*request), reply);
}

void sleep_for(Clock::duration duration) {
  const Clock::time_point until = Clock::now() + duration;
  for (Clock::duration left = duration; left > Clock::duration::zero(); left = until - Clock::now()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<std::time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::nanosleep(&ts, nullptr);
  }
}

// A tunnel recorded from before this start is either still there (launchd
// restarted the daemon under it) and followed again, or gone (a reboot, a
// crash of wireguard-go) and the host is put back. Clients wait in the listen
// queue meanwhile.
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

void accept_and_handle(int listener, Following& following) {
  UniqueFd connection = accept_connection(listener);
  if (connection.valid()) {
    handle(std::move(connection), following);
  } else {
    pause_after_failed_accept(errno);
  }
}

bool nothing_to_follow(const Following& following) {
  return !following.monitor && !following.recheck_at && !following.restart_at;
}

// Waits on the listener, the monitor's output and the next pending moment.
// A due re-check runs before the next request is served, and a request
// before the next re-check, so neither can starve the other. With no tunnel
// to follow the loop is a plain blocking accept: a poll first would cost every
// request a system call. A unix connection stays queued until accepted, also
// when its client gives up, so accept after a ready poll does not block.
[[noreturn]] void serve(int listener, Following& following) {
  for (;;) {
    if (nothing_to_follow(following)) {
      accept_and_handle(listener, following);
      continue;
    }
    pollfd fds[2] = {{listener, POLLIN, 0}, {following.monitor ? following.monitor->output() : -1, POLLIN, 0}};
    if (::poll(fds, 2, poll_timeout(following)) == -1) continue;
    if (following.monitor && fds[1].revents != 0) read_monitor(following);
    if (due(following.restart_at)) {
      start_monitor(following);
      schedule_recheck(following);  // what changed while nobody watched
    }
    if (due(following.recheck_at)) recheck(following);
    if ((fds[0].revents & POLLIN) != 0) accept_and_handle(listener, following);
  }
}

}  // namespace

void run_daemon() {
  ::signal(SIGPIPE, SIG_IGN);
  ensure_standard_streams();
  ::unlink(SOCKET_PATH);
  Result<UniqueFd> listener = listen_on(SOCKET_PATH);
  if (!listener.ok()) {
    std::fprintf(stderr, "сокет %s: %s\n", SOCKET_PATH, listener.error().c_str());
    std::exit(1);
  }
  open_socket_to_admin();
  Following following;
  resume_or_recover(following);
  serve(listener.value().get(), following);
}

}  // namespace zelto

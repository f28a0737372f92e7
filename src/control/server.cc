#include "control/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "control/network_watch.h"
#include "control/rounds.h"
#include "control/worker.h"
#include "control/protocol.h"
#include "control/requests.h"
#include "control/stop_signal.h"
#include "exec/run.h"
#include "fixed_texts.h"
#include "log/log.h"
#include "log/log_file.h"
#include "netsettings/state.h"
#include "paths.h"
#include "tunnel/down.h"
#include "tunnel/follow.h"
#include "tunnel/kill_switch.h"
#include "version.h"

namespace zelto {
namespace {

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

void pause_a_moment() {
  timespec pause{0, 100'000'000};
  (void)retry_eintr([&] { return ::nanosleep(&pause, &pause); });
}

// A failure that persists (EMFILE, ENFILE, ENOBUFS) would otherwise have the
// loop retry at once, for ever, on a whole core.
void pause_after_failed_accept(int err) {
  if (err == EINTR || err == ECONNABORTED) return;
  pause_a_moment();
}

void log_socket_ready() {
  struct stat st {};
  if (::stat(SOCKET_PATH, &st) != 0) return log_warn(std::string("listening on ") + SOCKET_PATH + ", mode unknown");
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  log_info(std::string("listening on ") + SOCKET_PATH + " (mode " + mode + ", uid " + std::to_string(st.st_uid) +
           ", gid " + std::to_string(st.st_gid) + ")");
}

// What the loop knows of the work it handed over.
struct Loop {
  Following following;
  Workers& workers;
  // The round the worker has; none while it has none.
  std::optional<RoundKind> running = std::nullopt;
  // Changes ("up ", "down") handed over and not done yet: no round is handed
  // over meanwhile.
  unsigned changes = 0;
  // What the last change that ended leaves to do.
  Aftermath after = {};
  // Counts the times following was stopped for a change: the report of a
  // round handed over before that is of a tunnel no longer followed.
  unsigned long epoch = 0;
  unsigned long round_epoch = 0;

  bool busy() const { return running || changes > 0; }
};

// "down" and "up " end the monitor before the worker gets them, so that it
// is never a child that pkill or a tear-down could meet; a round under way
// stops at its next command. What the text alone refuses is answered first,
// leaving the tunnel that runs followed.
void hand_change(Loop& loop, IncomingRequest request, const Request& parsed) {
  if (std::optional<std::string> refused = refusal_reply(parsed)) return send_reply(std::move(request), *refused);
  stop_following(loop.following);
  ++loop.epoch;
  if (loop.running) ask_to_stop(loop.workers.stop);
  ++loop.changes;
  post_job(loop.workers, Job{std::move(request), std::nullopt});
}

void handle(UniqueFd connection, Loop& loop) {
  std::optional<IncomingRequest> request = read_request(std::move(connection));
  if (!request) return log_counted(UNREAD_REQUEST_NAME);
  const Request parsed = parse_request(request->command);
  const Served served = parsed.row != nullptr ? parsed.row->served : Served::at_once;
  switch (served) {
    case Served::by_status: return post_status(loop.workers.board, std::move(*request));
    case Served::as_change: return hand_change(loop, std::move(*request), parsed);
    case Served::at_once: break;
  }
  Aftermath none;
  const std::string reply = serve_request(parsed, none);
  send_reply(std::move(*request), reply);
}

// A stop replaces the listener (see control/stop_signal.h), so accept fails
// at once: no pause then, the loop goes to the stop.
void accept_and_handle(int listener, Loop& loop) {
  UniqueFd connection = accept_connection(listener);
  if (connection.valid()) {
    handle(std::move(connection), loop);
  } else if (received_stop_signal() == 0) {
    pause_after_failed_accept(errno);
  }
}

void take_done(Loop& loop, JobDone& done) {
  if (done.was_change) {
    --loop.changes;
    loop.after = done.after;
    if (loop.changes > 0 || !loop.after.follow) return;
    start_following(loop.following);
    if (loop.after.retry_takeover) retry_takeover(loop.following);
    return;
  }
  loop.running.reset();
  if (loop.round_epoch != loop.epoch) return;
  take_report(loop.following, done.report);
  // The monitor ended first (take_report stopped following): pkill never meets it.
  if (!done.report.recover_why) return;
  ++loop.changes;
  post_job(loop.workers, Job{std::nullopt, done.report.recover_why});
}

void hand_round(Loop& loop, const RoundInput& round) {
  clear_stop(loop.workers.stop);
  loop.running = round.kind;
  loop.round_epoch = loop.epoch;
  post_job(loop.workers, Job{std::nullopt, std::nullopt, round});
}

// The worker gets the next round once it has nothing else.
void hand_due_round(Loop& loop) {
  restart_monitor_if_due(loop.following);
  if (loop.busy()) return;
  if (const std::optional<RoundInput> round = take_due_round(loop.following)) hand_round(loop, *round);
}

}  // namespace

bool poll_wants_pause(int polled, int poll_errno, short listener_revents) {
  if (polled == -1) return poll_errno != EINTR;
  return (listener_revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

namespace {

// Waits on the listener, the worker's outcomes, the monitor's output and the
// next pending moment, until a stop signal arrives; returns its number. A
// stop goes first. The loop itself runs no tool: a request is answered, or
// handed to the thread that serves it, as soon as it is read. With no tunnel
// to follow and no work under way, the loop blocks in accept alone: the idle
// daemon never wakes, and a request costs no poll.
int serve(int listener, Loop& loop) {
  stop_wakes(listener);
  for (;;) {
    if (const int signal = received_stop_signal()) return signal;
    if (!loop.busy() && nothing_to_follow(loop.following)) {
      accept_and_handle(listener, loop);
      continue;
    }
    pollfd fds[3] = {{listener, POLLIN, 0},
                     {loop.workers.wake_read.get(), POLLIN, 0},
                     {monitor_output(loop.following), POLLIN, 0}};
    const int polled = ::poll(fds, 3, poll_timeout(loop.following, loop.busy()));
    const int poll_errno = errno;
    if (received_stop_signal() != 0) continue;
    if (poll_wants_pause(polled, poll_errno, fds[0].revents)) pause_a_moment();
    if (polled > 0 && fds[1].revents != 0) {
      for (JobDone& done : take_done(loop.workers)) take_done(loop, done);
    }
    if (polled > 0 && fds[2].fd >= 0 && fds[2].revents != 0 && loop.following.monitor) read_monitor(loop.following);
    if (polled > 0 && (fds[0].revents & POLLIN) != 0) accept_and_handle(listener, loop);
    hand_due_round(loop);
  }
}

// Without the handler the daemon still serves; a stop then ends it as before,
// leaving the tunnel to the next start.
void install_stop_signals_or_log() {
  const Status installed = install_stop_signals();
  if (!installed.ok()) log_error("no clean stop on SIGTERM: " + installed.error());
}

// New clients are refused from the first moment, not left queued while the
// host is restored; the worker finishes what it was given (a round stops at
// its next command); the rest is "down", unless no record is known to be there.
[[noreturn]] void stop_daemon(UniqueFd listener, Loop& loop, int signal) {
  stop_wakes(-1);
  listener.reset();
  ::unlink(SOCKET_PATH);
  stop_following(loop.following);
  stop_workers(loop.workers);
  const Result<std::optional<SavedState>> recorded = read_state();
  if (!recorded.ok() || recorded.value()) down();
  (void)kill_switch_release("stop");
  log_info(describe_stop(signal));
  std::exit(0);
}

}  // namespace

void run_daemon() {
  ::signal(SIGPIPE, SIG_IGN);
  ensure_standard_streams();
  watch_log_rotation();
  // Nothing is logged before this point: until then descriptor 2 may be
  // closed, or be something else.
  log_info("zeltovpn-helper " + std::string(ZELTO_VERSION) + " starting");
  install_stop_signals_or_log();
  ::unlink(SOCKET_PATH);
  Result<UniqueFd> listener = listen_on(SOCKET_PATH);
  if (!listener.ok()) {
    log_error(std::string("cannot listen on ") + SOCKET_PATH + ": " + listener.error() + "; exiting with status 1");
    std::fprintf(stderr, SOCKET_ERROR_FORMAT, SOCKET_PATH, listener.error().c_str());
    std::exit(1);
  }
  open_socket_to_admin();
  log_socket_ready();
  // The block of a tunnel left up goes in before anything is served.
  kill_switch_at_start();
  static Workers workers;
  if (!start_workers(workers)) std::exit(1);
  Loop loop{{}, workers};
  // Served from the first moment: the start-up check runs on the worker.
  hand_round(loop, RoundInput{RoundKind::start_up, std::nullopt, std::nullopt});
  const int signal = serve(listener.value().get(), loop);
  stop_daemon(std::move(listener).value(), loop, signal);
}

}  // namespace zelto

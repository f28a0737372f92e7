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
#include "control/following.h"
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

void handle(UniqueFd connection, Following& following) {
  std::optional<IncomingRequest> request = read_request(std::move(connection));
  if (!request) return log_counted(UNREAD_REQUEST_NAME);
  const std::string reply = serve_request(parse_request(request->command), following);
  send_reply(std::move(*request), reply);
}

// A stop replaces the listener (see control/stop_signal.h), so accept fails
// at once: no pause then, the loop goes to the stop.
void accept_and_handle(int listener, Following& following) {
  UniqueFd connection = accept_connection(listener);
  if (connection.valid()) {
    handle(std::move(connection), following);
  } else if (received_stop_signal() == 0) {
    pause_after_failed_accept(errno);
  }
}

}  // namespace

bool poll_wants_pause(int polled, int poll_errno, short listener_revents) {
  if (polled == -1) return poll_errno != EINTR;
  return (listener_revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

namespace {

// Waits on the listener, the monitor's output and the next pending moment,
// until a stop signal arrives; returns its number. A stop goes first. Then a
// request that is ready is served, then the re-check whose moment has come: a
// request waits for at most the one re-check under way, and a due re-check for
// at most one request, so neither can starve the other. A unix connection
// stays queued until accepted, also when its client gives up, so accept after
// a ready poll does not block. With no tunnel to follow, the loop blocks in
// accept alone: the idle daemon never wakes, and a request costs no poll.
int serve(int listener, Following& following) {
  stop_wakes(listener);
  for (;;) {
    if (const int signal = received_stop_signal()) return signal;
    if (nothing_to_follow(following)) {
      accept_and_handle(listener, following);
      continue;
    }
    pollfd fds[2] = {{listener, POLLIN, 0}, {monitor_output(following), POLLIN, 0}};
    const int polled = ::poll(fds, 2, poll_timeout(following));
    const int poll_errno = errno;
    if (received_stop_signal() != 0) continue;
    if (poll_wants_pause(polled, poll_errno, fds[0].revents)) pause_a_moment();
    if (polled <= 0) {
      run_due(following);
      continue;
    }
    if (fds[1].fd >= 0 && fds[1].revents != 0) read_monitor(following);
    if ((fds[0].revents & POLLIN) != 0) accept_and_handle(listener, following);
    run_due(following);
  }
}

// Without the handler the daemon still serves; a stop then ends it as before,
// leaving the tunnel to the next start.
void install_stop_signals_or_log() {
  const Status installed = install_stop_signals();
  if (!installed.ok()) log_error("no clean stop on SIGTERM: " + installed.error());
}

// New clients are refused from the first moment, not left queued while the
// host is restored; the rest is "down", unless no record is known to be there.
[[noreturn]] void stop_daemon(UniqueFd listener, Following& following, int signal) {
  stop_wakes(-1);
  listener.reset();
  ::unlink(SOCKET_PATH);
  stop_following(following);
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
  Following following;
  kill_switch_at_start();
  resume_or_recover(following);
  const int signal = serve(listener.value().get(), following);
  stop_daemon(std::move(listener).value(), following, signal);
}

}  // namespace zelto

#include "control/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "control/following.h"
#include "control/protocol.h"
#include "control/stop_signal.h"
#include "exec/fd.h"
#include "exec/run.h"
#include "log/log.h"
#include "paths.h"
#include "tunnel/down.h"
#include "tunnel/follow.h"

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

// A failure that persists (EMFILE, ENFILE, ENOBUFS) would otherwise have the
// loop retry at once, for ever, on a whole core.
void pause_after_failed_accept(int err) {
  if (err == EINTR || err == ECONNABORTED) return;
  timespec pause{0, 100'000'000};
  (void)retry_eintr([&] { return ::nanosleep(&pause, &pause); });
}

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

void accept_and_handle(int listener, Following& following) {
  UniqueFd connection = accept_connection(listener);
  if (connection.valid()) {
    handle(std::move(connection), following);
  } else {
    pause_after_failed_accept(errno);
  }
}

// Whether the stop pipe (see control/stop_signal.h) is what woke poll.
bool stop_arrived(const pollfd& stop) { return (stop.revents & POLLIN) != 0; }

// Waits on the listener, the stop pipe, the monitor's output and the next
// pending moment, until a stop signal arrives; returns its number. A due
// re-check runs before the next request is served, and a request before the
// next re-check, so neither can starve the other; a stop that poll reports
// goes before both. A unix connection stays queued until accepted, also when
// its client gives up, so accept after a ready poll does not block. With no
// tunnel to follow, poll waits without a timeout: the idle daemon never wakes.
int serve(int listener, int stop_fd, Following& following) {
  for (;;) {
    const bool idle = nothing_to_follow(following);
    pollfd fds[3] = {{listener, POLLIN, 0}, {stop_fd, POLLIN, 0}, {monitor_output(following), POLLIN, 0}};
    if (::poll(fds, idle ? 2 : 3, idle ? -1 : poll_timeout(following)) == -1) continue;
    if (stop_arrived(fds[1])) return received_stop_signal(stop_fd);
    if (!idle) {
      if (fds[2].fd >= 0 && fds[2].revents != 0) read_monitor(following);
      run_due(following);
    }
    if ((fds[0].revents & POLLIN) != 0) accept_and_handle(listener, following);
  }
}

// Without the pipe the daemon still serves; a stop then ends it as before,
// leaving the tunnel to the next start.
int stop_signals_or_none() {
  const Result<int> stop_fd = install_stop_signals();
  if (stop_fd.ok()) return stop_fd.value();
  log_error("no clean stop on SIGTERM: " + stop_fd.error());
  return -1;
}

// New clients are refused from the first moment, not left queued while the
// host is restored; the rest is "down", for a tunnel that is recorded.
[[noreturn]] void stop_daemon(UniqueFd listener, Following& following, int signal) {
  listener.reset();
  ::unlink(SOCKET_PATH);
  stop_following(following);
  if (tunnel_recorded()) (void)down();
  log_info(describe_stop(signal));
  std::exit(0);
}

}  // namespace

void run_daemon() {
  ::signal(SIGPIPE, SIG_IGN);
  ensure_standard_streams();
  const int stop_fd = stop_signals_or_none();
  ::unlink(SOCKET_PATH);
  Result<UniqueFd> listener = listen_on(SOCKET_PATH);
  if (!listener.ok()) {
    std::fprintf(stderr, "сокет %s: %s\n", SOCKET_PATH, listener.error().c_str());
    std::exit(1);
  }
  open_socket_to_admin();
  Following following;
  resume_or_recover(following);
  const int signal = serve(listener.value().get(), stop_fd, following);
  stop_daemon(std::move(listener).value(), following, signal);
}

}  // namespace zelto

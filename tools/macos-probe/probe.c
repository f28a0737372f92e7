// The macOS probe: checks on a real Mac the kernel behaviours that
// zeltovpn-helper and its unit tests rely on but that the Linux test suite
// cannot exercise. docs/macos-first-run.md step 1 runs it; CI compiles it for
// macOS (scripts/build-macos.sh).
//
//   cc -Wall -Wextra -o macos-probe tools/macos-probe/probe.c && ./macos-probe
//
// Needs no root and changes nothing outside /tmp. Every line starts with PASS
// or FAIL; the last line counts the failures (exit status 1 if any).
//
//  1. POSIX_SPAWN_SETPGROUP with group 0 gives the child a group of its own
//     (src/exec/spawn.h prepare_attributes).
//  2. A kqueue holding EVFILT_PROC/NOTE_EXIT for a child polls *not* readable
//     while the child runs and POLLIN once it has exited
//     (src/exec/exit_watch.cc, used by src/exec/run.cc collect()).
//  3. EV_ADD on an exited but unreaped child fails with ESRCH (the fallback
//     in exit_watch.cc), and a pipe whose writer is closed polls readable.
//  4. SO_RCVTIMEO on a dup of an accepted AF_UNIX socket bounds recv() and
//     ends it with EAGAIN (src/control/protocol.cc read_request_line()).
//  5. A directory descriptor can be flushed with F_FULLFSYNC, else fsync
//     (src/netsettings/state.cc sync_to_disk()).
//  6. kill(pid, 0) fails with ESRCH once a child is reaped, and /bin/sh with
//     SIGPIPE at its default dies of its own `kill -PIPE $$` (what
//     src/exec/child_test.cc and run_test.cc check a child with).
//  7. A SIGTERM handler installed with SA_RESTART that puts /dev/null in the
//     place of a unix listener (dup2) ends an accept or a poll blocked on it:
//     the restarted accept fails with ENOTSOCK (src/control/stop_signal.cc).
//  8. The same handler run just before the poll on the listener begins (the
//     signal comes between the daemon's look at its stop flag and its poll):
//     the poll on what is now /dev/null returns at once.
//  9. 1,000 children whose output has ended, each looked at as
//     src/exec/child.cc does: an exit watch right after the end of output,
//     and for every one that the kqueue no longer sees (ESRCH) a blocking
//     waitid(WEXITED | WNOWAIT) (src/exec/exit_watch.cc wait_until_ended),
//     which must report that child's own end and leave it to be reaped.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/event.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;
static int failures;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void report(int ok, const char *what, const char *detail) {
  printf("%s  %s  (%s)\n", ok ? "PASS" : "FAIL", what, detail);
  if (!ok) failures++;
}

// The daemon's own spawn attributes: a process group of its own.
static pid_t spawn(const char *path, char *const argv[]) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path, NULL, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    fprintf(stderr, "posix_spawn %s: %s\n", path, strerror(rc));
    exit(2);
  }
  return pid;
}

// As src/exec/exit_watch.cc: a kqueue with one EVFILT_PROC/NOTE_EXIT event.
static int exit_watch(pid_t pid, int *err) {
  int kq = kqueue();
  if (kq < 0) {
    *err = errno;
    return -1;
  }
  struct kevent ev;
  EV_SET(&ev, (uintptr_t)pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, NULL);
  if (kevent(kq, &ev, 1, NULL, 0, NULL) != 0) {
    *err = errno;
    close(kq);
    return -1;
  }
  return kq;
}

static void check_process_group_and_kqueue_poll(void) {
  char *argv[] = {"sleep", "1", NULL};
  pid_t pid = spawn("/bin/sleep", argv);
  char d[200];
  snprintf(d, sizeof d, "child pid %d, its group %d, our group %d", (int)pid, (int)getpgid(pid), (int)getpgrp());
  report(getpgid(pid) == pid, "POSIX_SPAWN_SETPGROUP(0) gives the child a group of its own", d);

  int err = 0;
  int kq = exit_watch(pid, &err);
  if (kq < 0) {
    snprintf(d, sizeof d, "kevent: %s", strerror(err));
    report(0, "EVFILT_PROC/NOTE_EXIT registers for a running child", d);
    return;
  }
  struct pollfd p = {kq, POLLIN, 0};
  int r = poll(&p, 1, 300);
  snprintf(d, sizeof d, "poll returned %d, revents 0x%x", r, (unsigned)p.revents);
  report(r == 0 && p.revents == 0, "the kqueue descriptor is not readable while the child runs", d);

  double started = now();
  p.revents = 0;
  r = poll(&p, 1, 3000);
  double waited = now() - started;
  snprintf(d, sizeof d, "poll returned %d, revents 0x%x, after %.2f s", r, (unsigned)p.revents, waited);
  report(r == 1 && (p.revents & POLLIN) && waited < 1.5, "the kqueue descriptor polls POLLIN when the child exits", d);

  int status = 0;
  pid_t w = waitpid(pid, &status, WNOHANG);
  snprintf(d, sizeof d, "waitpid(WNOHANG) returned %d", (int)w);
  report(w == pid, "waitpid returns the child at once after that POLLIN", d);
  close(kq);
}

static void check_exited_child_and_pipe(void) {
  char *argv[] = {"true", NULL};
  pid_t pid = spawn("/usr/bin/true", argv);
  usleep(300 * 1000);  // it has exited by now and is a zombie until reaped
  int err = 0;
  int kq = exit_watch(pid, &err);
  char d[200];
  snprintf(d, sizeof d, "kevent on the zombie: %s", kq < 0 ? strerror(err) : "registered (no error)");
  report(kq < 0 && err == ESRCH, "EV_ADD for an exited, unreaped child fails with ESRCH", d);
  if (kq >= 0) close(kq);
  int status = 0;
  waitpid(pid, &status, 0);

  int fds[2];
  if (pipe(fds) != 0) {
    report(0, "pipe", strerror(errno));
    return;
  }
  close(fds[1]);
  struct pollfd p = {fds[0], POLLIN, 0};
  int r = poll(&p, 1, 1000);
  snprintf(d, sizeof d, "poll returned %d, revents 0x%x", r, (unsigned)p.revents);
  report(r == 1 && (p.revents & (POLLIN | POLLHUP)), "a pipe without a writer polls POLLIN or POLLHUP at once", d);
  close(fds[0]);
}

// A unix listener at `path` (anything there removed first) whose address is
// left in `a`; -1 when it cannot be made.
static int unix_listener(const char *path, struct sockaddr_un *a) {
  unlink(path);
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  strncpy(a->sun_path, path, sizeof a->sun_path - 1);
  int l = socket(AF_UNIX, SOCK_STREAM, 0);
  if (l < 0 || bind(l, (struct sockaddr *)a, sizeof *a) != 0 || listen(l, -1) != 0) return -1;
  return l;
}

static void check_receive_timeout(void) {
  const char *path = "/tmp/zprobe.sock";
  struct sockaddr_un a;
  int l = unix_listener(path, &a);
  if (l < 0) {
    report(0, "a unix listener in /tmp", strerror(errno));
    return;
  }
  int c = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connect(c, (struct sockaddr *)&a, sizeof a) != 0) {
    report(0, "connect", strerror(errno));
    return;
  }
  int s = accept(l, NULL, NULL);
  int reader = fcntl(s, F_DUPFD_CLOEXEC, 3);  // the daemon reads from a duplicate
  struct timeval limit = {0, 300000};
  int set = setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[16];
  double started = now();
  ssize_t n = recv(reader, buf, sizeof buf, 0);
  int e = errno;
  double waited = now() - started;
  char d[200];
  snprintf(d, sizeof d, "setsockopt %d, recv %zd, errno %s, after %.2f s", set, n, n < 0 ? strerror(e) : "-", waited);
  report(set == 0 && n == -1 && (e == EAGAIN || e == EWOULDBLOCK) && waited > 0.25 && waited < 1.0,
         "SO_RCVTIMEO ends a blocking recv on an accepted AF_UNIX socket with EAGAIN", d);
  close(reader);
  close(s);
  close(c);
  close(l);
  unlink(path);
}

static void check_directory_flush(const char *dir) {
  char d[300];
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    snprintf(d, sizeof d, "open %s: %s", dir, strerror(errno));
    report(0, "open a directory", d);
    return;
  }
  int full = fcntl(fd, F_FULLFSYNC);
  int full_errno = errno;
  int plain = fsync(fd);
  int plain_errno = errno;
  snprintf(d, sizeof d, "%s: F_FULLFSYNC %s, fsync %s", dir, full == 0 ? "ok" : strerror(full_errno),
           plain == 0 ? "ok" : strerror(plain_errno));
  report(full == 0 || plain == 0, "a directory descriptor can be flushed (F_FULLFSYNC, else fsync)", d);
  close(fd);
}

static void check_reaped_child_and_sigpipe(void) {
  char *argv[] = {"true", NULL};
  pid_t pid = spawn("/usr/bin/true", argv);
  int status = 0;
  waitpid(pid, &status, 0);
  int gone = kill(pid, 0);
  int e = errno;
  char d[200];
  snprintf(d, sizeof d, "kill(pid, 0) returned %d, errno %s", gone, gone == 0 ? "-" : strerror(e));
  report(gone == -1 && e == ESRCH, "kill(pid, 0) fails with ESRCH for a reaped child", d);

  // The daemon ignores SIGPIPE and resets it to the default for its children.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  char *sh[] = {"sh", "-c", "kill -PIPE $$; exit 7", NULL};
  pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", NULL, &attr, sh, environ);
  posix_spawnattr_destroy(&attr);
  status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  snprintf(d, sizeof d, "posix_spawn %d, %s %d", rc, WIFSIGNALED(status) ? "signal" : "exit status",
           WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  report(rc == 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE,
         "/bin/sh with SIGPIPE at its default dies of kill -PIPE $$", d);
}

static volatile sig_atomic_t stop_listener = -1;
static int stop_null = -1;

// The daemon's handler: /dev/null, close-on-exec, in the place of the listener.
static void on_stop(int sig) {
  (void)sig;
  int saved = errno;
  if (dup2(stop_null, stop_listener) == stop_listener) fcntl(stop_listener, F_SETFD, FD_CLOEXEC);
  errno = saved;
}

// A unix listener at `path` for the stop handler to replace, and the handler
// installed (the one it replaces in *old); -1, reported, when either fails.
static int arm_stop(const char *path, struct sigaction *old) {
  struct sockaddr_un a;
  int l = unix_listener(path, &a);
  stop_null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (l < 0 || stop_null < 0) {
    report(0, "a unix listener in /tmp and /dev/null", strerror(errno));
    return -1;
  }
  stop_listener = l;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_stop;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, old);
  return l;
}

static void disarm_stop(int l, const char *path, const struct sigaction *old) {
  sigaction(SIGTERM, old, NULL);
  stop_listener = -1;
  close(stop_null);
  close(l);
  unlink(path);
}

// Blocks in accept (or in poll on the listener) until a SIGTERM sent 0.3 s
// later; the restarted call must then fail at once on what is no socket.
static void check_stop_wakes_a_blocked_call(int use_poll) {
  const char *path = "/tmp/macos-probe-stop.sock";
  struct sigaction old;
  int l = arm_stop(path, &old);
  if (l < 0) return;
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    usleep(300 * 1000);
    kill(parent, SIGTERM);
    _exit(0);
  }
  double started = now();
  int r, err;
  struct pollfd p = {l, POLLIN, 0};
  do {
    r = use_poll ? poll(&p, 1, 3000) : accept(l, NULL, NULL);
    err = errno;
  } while (r == -1 && err == EINTR);
  double waited = now() - started;
  int cloexec = (fcntl(l, F_GETFD) & FD_CLOEXEC) != 0;
  char d[200];
  if (use_poll) {
    snprintf(d, sizeof d, "poll returned %d (revents 0x%x) after %.2f s", r, (unsigned)p.revents, waited);
    report(r == 1 && p.revents != 0 && waited < 2.0,
           "a SIGTERM handler's dup2 of /dev/null over a unix listener ends a poll on it", d);
  } else {
    snprintf(d, sizeof d, "accept returned %d, %s, after %.2f s, close-on-exec %d", r, strerror(err), waited, cloexec);
    report(r == -1 && err == ENOTSOCK && waited < 2.0 && cloexec,
           "a SIGTERM handler's dup2 of /dev/null over a unix listener ends a blocked accept", d);
  }
  int status = 0;
  waitpid(child, &status, 0);
  disarm_stop(l, path, &old);
}

// The signal is handled before the poll starts: nothing wakes the poll but
// what the handler left in the listener's place.
static void check_stop_just_before_poll(void) {
  const char *path = "/tmp/macos-probe-early.sock";
  struct sigaction old;
  int l = arm_stop(path, &old);
  if (l < 0) return;
  raise(SIGTERM);  // handled before raise returns
  struct pollfd p = {l, POLLIN, 0};
  double started = now();
  int r = poll(&p, 1, 3000);
  int err = errno;
  double waited = now() - started;
  char d[200];
  snprintf(d, sizeof d, "poll returned %d (revents 0x%x%s%s) after %.3f s", r, (unsigned)p.revents,
           r == -1 ? ", " : "", r == -1 ? strerror(err) : "", waited);
  report(r == 1 && p.revents != 0 && waited < 0.5,
         "a poll on the listener that starts after the SIGTERM handler ran returns at once", d);
  disarm_stop(l, path, &old);
}

// A child that writes one line into a pipe and exits; its pid, and the read
// end in *out, or -1.
static pid_t spawn_writer(int *out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char *argv[] = {"echo", "x", NULL};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/echo", &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  *out = fds[0];
  return pid;
}

static void read_to_end(int fd) {
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

static void check_children_whose_output_ended(int count) {
  int unseen = 0, not_yet_waitable = 0, wait_failed = 0, not_their_own = 0, watch_late = 0;
  double longest_wait = 0;
  for (int i = 0; i < count; i++) {
    int out = -1;
    pid_t pid = spawn_writer(&out);
    if (pid < 0) {
      report(0, "posix_spawn /bin/echo with a pipe", strerror(errno));
      return;
    }
    read_to_end(out);
    close(out);
    int err = 0;
    int kq = exit_watch(pid, &err);
    if (kq >= 0) {
      struct pollfd p = {kq, POLLIN, 0};
      if (poll(&p, 1, 1000) != 1) watch_late++;
      close(kq);
    } else if (err == ESRCH) {
      unseen++;
      siginfo_t info;
      memset(&info, 0, sizeof info);
      if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) not_yet_waitable++;
      double started = now();
      memset(&info, 0, sizeof info);
      int r;
      do {
        r = waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT);
      } while (r == -1 && errno == EINTR);
      double waited = now() - started;
      if (waited > longest_wait) longest_wait = waited;
      if (r != 0 || info.si_pid != pid) wait_failed++;
    } else {
      wait_failed++;
    }
    int status = -1;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) not_their_own++;
  }
  char d[300];
  snprintf(d, sizeof d,
           "%d children: %d unseen by kqueue (ESRCH), %d of them not yet waitable without blocking; "
           "longest WNOWAIT wait %.4f s; %d waits failed; %d watches late",
           count, unseen, not_yet_waitable, longest_wait, wait_failed, watch_late);
  report(wait_failed == 0 && watch_late == 0 && longest_wait < 1.0,
         "after the end of its output every child is seen to end: by its exit watch, or by a WNOWAIT wait after ESRCH",
         d);
  snprintf(d, sizeof d, "%d of %d reaped with another status than their own exit 0", not_their_own, count);
  report(not_their_own == 0, "each of them is then reaped with its own exit status", d);
}

int main(void) {
  signal(SIGPIPE, SIG_IGN);
  check_process_group_and_kqueue_poll();
  check_exited_child_and_pipe();
  check_receive_timeout();
  check_directory_flush("/tmp");
  check_directory_flush("/Library/Application Support");
  check_reaped_child_and_sigpipe();
  check_stop_wakes_a_blocked_call(0);
  check_stop_wakes_a_blocked_call(1);
  check_stop_just_before_poll();
  check_children_whose_output_ended(1000);
  printf("%d failure(s)\n", failures);
  return failures != 0;
}

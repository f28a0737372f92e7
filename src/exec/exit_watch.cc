#include "exec/exit_watch.h"

#include <sys/wait.h>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(__APPLE__)
#include <sys/event.h>
#endif

namespace zelto {

bool wait_until_ended(pid_t pid) {
  siginfo_t info{};
  const int rc = retry_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); });
  return rc == 0 && info.si_pid == pid;
}

#if defined(__linux__)

// A process descriptor polls readable when the process has ended; it is
// close-on-exec from birth. Called through syscall because glibc only wraps
// it from 2.36 on.
UniqueFd watch_exit(pid_t pid) {
#if defined(SYS_pidfd_open)
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

#elif defined(__APPLE__)

// A kqueue holding the child's exit event; a kqueue polls readable while an
// event is pending.
UniqueFd watch_exit(pid_t pid) {
  UniqueFd queue(::kqueue());
  if (!queue.valid() || !set_cloexec(queue.get())) return UniqueFd();
  struct kevent change {};
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (retry_eintr([&] { return ::kevent(queue.get(), &change, 1, nullptr, 0, nullptr); }) == 0) return queue;
  if (errno != ESRCH) return UniqueFd();
  // The child is on its way out, or has gone: once it can be waited for, a
  // pipe without a writer is readable at once, and the watch's promise holds.
  (void)wait_until_ended(pid);
  Result<Pipe> ended = make_pipe();
  if (!ended.ok()) return UniqueFd();
  return std::move(ended).value().read;
}

#else

UniqueFd watch_exit(pid_t) { return UniqueFd(); }

#endif

}  // namespace zelto

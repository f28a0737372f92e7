#include "control/stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace zelto {
namespace {

volatile sig_atomic_t received_signal = 0;
volatile sig_atomic_t woken_listener = -1;
volatile sig_atomic_t null_fd = -1;

// Async-signal-safe: a store, dup2 and fcntl, errno kept for the code it
// interrupted. Only the loop's thread takes the signal (the others block it);
// a child that a worker starts between the dup2 and the fcntl could inherit
// the descriptor, which then is /dev/null, never the listener.
extern "C" void on_stop_signal(int signal) {
  const int saved_errno = errno;
  if (received_signal == 0) received_signal = signal;
  const int listener = woken_listener;
  if (listener >= 0 && ::dup2(null_fd, listener) == listener) (void)::fcntl(listener, F_SETFD, FD_CLOEXEC);
  errno = saved_errno;
}

}  // namespace

Status install_stop_signals() {
  // Open for the life of the process: the handler may use it at any moment.
  const int null = open_cloexec("/dev/null", O_RDONLY).release();
  if (null == -1) return Error{"/dev/null: " + os_error(errno)};
  null_fd = null;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT}) {
    if (::sigaction(signal, &action, nullptr) == -1) {
      const Status failed = Error{"sigaction: " + os_error(errno)};
      ::signal(SIGTERM, SIG_DFL);
      return failed;
    }
  }
  return Ok{};
}

void stop_wakes(int listener) { woken_listener = listener; }

int received_stop_signal() { return received_signal; }

std::string describe_stop(int signal) {
  std::string name;
  switch (signal) {
    case SIGTERM: name = " (SIGTERM)"; break;
    case SIGINT: name = " (SIGINT)"; break;
    default: break;
  }
  return "stopped by signal " + std::to_string(signal) + name;
}

}  // namespace zelto

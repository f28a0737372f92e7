#include "control/stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "exec/fd.h"

namespace zelto {
namespace {

volatile sig_atomic_t stop_write_fd = -1;

// Async-signal-safe: one write(2), errno kept for the code it interrupted. A
// full pipe already holds a stop, so a failed write loses nothing.
extern "C" void on_stop_signal(int signal) {
  const int saved_errno = errno;
  const auto byte = static_cast<unsigned char>(signal);
  const ssize_t written = ::write(stop_write_fd, &byte, 1);
  (void)written;
  errno = saved_errno;
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags != -1 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

}  // namespace

Result<int> install_stop_signals() {
  Result<Pipe> made = make_pipe();
  if (!made.ok()) return Error{"stop pipe: " + made.error()};
  Pipe pipe = std::move(made).value();
  if (!set_nonblocking(pipe.read.get()) || !set_nonblocking(pipe.write.get())) {
    return Error{"stop pipe: " + os_error(errno)};
  }
  // Both ends stay open for the life of the process: the handler may run at any moment.
  stop_write_fd = pipe.write.release();
  const int read_fd = pipe.read.release();
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT}) {
    if (::sigaction(signal, &action, nullptr) == -1) return Error{"sigaction: " + os_error(errno)};
  }
  return read_fd;
}

int received_stop_signal(int stop_fd) {
  unsigned char byte = 0;
  const ssize_t got = retry_eintr([&] { return ::read(stop_fd, &byte, 1); });
  return got == 1 ? byte : 0;
}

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

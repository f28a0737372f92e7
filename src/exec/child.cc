#include "exec/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "exec/command_log.h"
#include "exec/exit_watch.h"
#include "exec/spawn.h"

extern char** environ;

namespace zelto {
namespace {

// Bounds the work of one call, so that a chatty child cannot hold the loop.
constexpr std::size_t MAX_READ_PER_CALL = 64 * 1024;
constexpr int END_OF_OUTPUT_GRACE_MS = 200;

bool set_nonblocking(int fd) {
  const int flags = retry_eintr([&] { return ::fcntl(fd, F_GETFL); });
  return flags != -1 && retry_eintr([&] { return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK); }) != -1;
}

int redirect(SpawnSetup& setup, int null_fd, int out_fd) {
  if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, null_fd, STDIN_FILENO)) return rc;
  if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, out_fd, STDOUT_FILENO)) return rc;
  return posix_spawn_file_actions_adddup2(&setup.actions, null_fd, STDERR_FILENO);
}

}  // namespace

Result<Child> Child::start(const std::string& program, const std::vector<std::string>& args) {
  const std::string command = describe_command(program, args);
  Result<Child> child = spawn(program, args, command);
  if (child.ok()) {
    log_info("started " + command + ", pid " + std::to_string(child.value().pid_));
  } else {
    log_warn("could not start " + command + ": " + child.error());
  }
  return child;
}

Result<Child> Child::spawn(const std::string& program, const std::vector<std::string>& args, std::string command) {
  Result<Pipe> out = make_pipe();
  if (!out.ok()) return out.failure();
  if (!set_nonblocking(out.value().read.get())) return Error{os_error(errno)};
  // Read and write: the child's standard error goes to the same descriptor.
  const UniqueFd null = open_cloexec("/dev/null", O_RDWR);
  if (!null.valid()) return Error{os_error(errno)};

  SpawnSetup setup;
  if (int rc = redirect(setup, null.get(), out.value().write.get())) return Error{os_error(rc)};
  if (int rc = prepare_attributes(setup.attr)) return Error{os_error(rc)};
  std::vector<char*> argv = argument_vector(program, args);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return Error{os_error(rc)};
  return Child(pid, std::move(out).value().read, std::move(command));
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::move(other.out_)),
      output_ended_(std::exchange(other.output_ended_, false)),
      command_(std::move(other.command_)),
      started_(other.started_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::move(other.out_);
    output_ended_ = std::exchange(other.output_ended_, false);
    command_ = std::move(other.command_);
    started_ = other.started_;
  }
  return *this;
}

bool Child::read_available(std::string& sink) {
  if (!out_.valid()) return false;
  char chunk[4096];
  for (std::size_t taken = 0; taken < MAX_READ_PER_CALL;) {
    const ssize_t n = retry_eintr([&] { return ::read(out_.get(), chunk, sizeof chunk); });
    if (n > 0) {
      sink.append(chunk, static_cast<std::size_t>(n));
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    output_ended_ = n == 0;
    out_.reset();
    return false;
  }
  return true;
}

// Looked at without reaping, so that the group is still ours to kill and the
// log can tell an end of its own from ours. A child closes its output a moment
// before the kernel counts it as ended; after an end of file it gets that
// moment, bounded, so that the log does not call its own end ours.
bool Child::has_ended_by_itself() const {
  if (output_ended_) {
    const UniqueFd exited = watch_exit(pid_);
    pollfd wait{exited.get(), POLLIN, 0};
    if (exited.valid()) (void)retry_eintr([&] { return ::poll(&wait, 1, END_OF_OUTPUT_GRACE_MS); });
  }
  siginfo_t info{};
  return retry_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT); }) ==
             0 &&
         info.si_pid == pid_;
}

void Child::end() {
  out_.reset();
  if (pid_ <= 0) return;
  const bool ended_by_itself = has_ended_by_itself();
  int status = 0;
  (void)kill_group_and_reap(pid_, status);
  pid_ = -1;
  const auto ran = std::chrono::steady_clock::now() - started_;
  if (ended_by_itself) {
    log_warn(command_ + " ended by itself: " + describe_end(end_from_wait_status(status, ran)) + ", after " +
             describe_duration(ran));
  } else {
    log_info("stopped " + command_ + " after " + describe_duration(ran));
  }
}

}  // namespace zelto

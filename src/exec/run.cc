#include "exec/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/fd.h"
#include "base/text.h"
#include "exec/command_log.h"
#include "exec/exit_watch.h"
#include "exec/round.h"
#include "exec/spawn.h"
#include "paths.h"

extern char** environ;

namespace zelto {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Once the child has ended, a slice without output means that a grandchild
// holds its pipes. Without an exit watch the child is also looked for once a slice.
constexpr milliseconds POLL_SLICE{200};

struct Capture {
  std::string out;
  std::string err;
  int read_errno = 0;
};

bool contains_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Standard input from /dev/null, standard output and error into the pipes.
// The child opens /dev/null itself: one system call there instead of an open,
// a duplication and a close here.
int redirect_streams(posix_spawn_file_actions_t& actions, int out, int err) {
  if (int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return rc;
  if (int rc = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO)) return rc;
  return posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
}

// Appends what is ready on `fd` to `sink`; closes `fd` at end of input.
// Only bytes that arrived are appended: growing `sink` ahead of each read
// doubles its capacity on the final, empty read and holds a large output twice.
void drain(UniqueFd& fd, std::string& sink, int& read_errno) {
  char chunk[64 * 1024];
  const ssize_t n = retry_eintr([&] { return ::read(fd.get(), chunk, sizeof chunk); });
  if (n > 0) sink.append(chunk, static_cast<std::size_t>(n));
  if (n == 0) fd.reset();
  if (n == -1 && errno != EAGAIN) {
    read_errno = errno;
    fd.reset();
  }
}

// The end of a child whose wait returned `r` with `status`.
CommandEnd end_of_wait(pid_t r, int status) {
  if (r == -1) return {CommandEnd::Kind::lost, errno, "waiting for it", {}};
  return end_from_wait_status(status, {});
}

// Set once the child has been reaped (or could not be waited for).
using Reaped = std::optional<CommandEnd>;

void reap(pid_t pid, Reaped& end) {
  int status = 0;
  const pid_t r = retry_eintr([&] { return ::waitpid(pid, &status, 0); });
  end = end_of_wait(r, status);
}

void try_reap(pid_t pid, Reaped& end) {
  int status = 0;
  const pid_t r = retry_eintr([&] { return ::waitpid(pid, &status, WNOHANG); });
  if (r == pid || r == -1) end = end_of_wait(r, status);
}

void kill_and_reap(pid_t pid, Reaped& end, std::chrono::seconds bound) {
  int status = 0;
  (void)kill_group_and_reap(pid, status);
  end = CommandEnd{CommandEnd::Kind::timed_out, static_cast<int>(bound.count()), {}, {}};
}

milliseconds until(Clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
}

// Reads both pipes and waits for the child's exit in one poll, until both
// pipes are at end of input and the child has been reaped, or the child has
// been reaped and a whole slice has passed without output.
CommandEnd collect(pid_t pid, UniqueFd& out, UniqueFd& err, Capture& capture, Clock::time_point deadline,
                   std::chrono::seconds bound) {
  UniqueFd exited = watch_exit(pid);
  Reaped end;
  while (out.valid() || err.valid() || !end) {
    if (end) exited.reset();  // a reaped child's watch stays readable
    const milliseconds left = until(deadline);
    if (left.count() <= 0) {
      if (!end) kill_and_reap(pid, end, bound);
      return *end;
    }
    const milliseconds wait = end || !exited.valid() ? std::min(left, POLL_SLICE) : left;
    // poll passes over the entries of descriptors already closed (-1).
    pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, static_cast<int>(wait.count()) + 1);
    if (ready == -1 && errno == EINTR) continue;
    if (ready == 0) {
      if (end) return *end;
      try_reap(pid, end);
      continue;
    }
    if (fds[0].revents != 0) drain(out, capture.out, capture.read_errno);
    if (fds[1].revents != 0) drain(err, capture.err, capture.read_errno);
    if ((fds[2].revents & (POLLIN | POLLHUP)) != 0) {
      reap(pid, end);
    } else if (fds[2].revents != 0) {
      exited.reset();  // an unusable watch: the exit is looked for once a slice instead
    } else if (!end && !out.valid() && !err.valid()) {
      // The pipes close a moment before the exit is reported; by the time
      // their end has been read the child has often gone, and looking costs
      // less than one more wake-up.
      try_reap(pid, end);
    }
  }
  return *end;
}

std::string take_text(std::string&& bytes) {
  if (is_valid_utf8(bytes)) return std::move(bytes);
  return to_text_lossy(bytes);
}

// An output that could not be read whole leaves the run's outcome unknown,
// whatever the exit said.
CommandEnd with_output_read(CommandEnd end, const Capture& capture) {
  const bool ran_to_its_end = end.kind == CommandEnd::Kind::exited || end.kind == CommandEnd::Kind::signaled;
  if (!ran_to_its_end || capture.read_errno == 0) return end;
  return {CommandEnd::Kind::lost, capture.read_errno, "reading its output", {}};
}

RunResult result_of(const std::string& program, const std::vector<std::string>& args, const CommandEnd& end,
                    Capture& capture) {
  using Kind = CommandEnd::Kind;
  switch (end.kind) {
    case Kind::not_started: return Error{program + ": " + end.error, ErrorKind::unknown};
    case Kind::timed_out:
      return Error{program + ": timed out after " + std::to_string(end.code) + " s", ErrorKind::unknown};
    case Kind::lost: return Error{program + ": " + os_error(end.code), ErrorKind::unknown};
    case Kind::exited:
      if (end.code == 0) return take_text(std::move(capture.out));
      break;
    case Kind::signaled: break;
  }
  const std::string first = args.empty() ? std::string() : args.front();
  return Error{program + " " + first + ": " + std::string(trim(take_text(std::move(capture.err)))), ErrorKind::failed};
}

CommandEnd not_started(int err) { return {CommandEnd::Kind::not_started, 0, os_error(err), {}}; }

CommandEnd spawn_and_collect(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::seconds bound, Capture& capture) {
  if (contains_nul(program) || std::any_of(args.begin(), args.end(), contains_nul)) {
    return {CommandEnd::Kind::not_started, 0, "nul byte found in provided data", {}};
  }
  const auto deadline = Clock::now() + bound;
  Result<Pipe> out = make_pipe();
  if (!out.ok()) return {CommandEnd::Kind::not_started, 0, out.error(), {}};
  Result<Pipe> err = make_pipe();
  if (!err.ok()) return {CommandEnd::Kind::not_started, 0, err.error(), {}};

  SpawnSetup setup;
  if (int rc = redirect_streams(setup.actions, out.value().write.get(), err.value().write.get())) {
    return not_started(rc);
  }
  if (int rc = prepare_attributes(setup.attr)) return not_started(rc);

  std::vector<char*> argv = argument_vector(program, args);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return not_started(rc);
  Pipe out_pipe = std::move(out).value();
  Pipe err_pipe = std::move(err).value();
  out_pipe.write.reset();
  err_pipe.write.reset();
  return with_output_read(collect(pid, out_pipe.read, err_pipe.read, capture, deadline, bound), capture);
}

RunResult run_as(CommandKind kind, const std::string& program, const std::vector<std::string>& args,
                 std::chrono::seconds bound, bool stderr_too = false) {
  const bool is_query = kind == CommandKind::query;
  const Allowance allowed = round_allows(is_query, bound);
  // Not run: the round cannot tell, and nothing was done.
  if (!allowed.run) return Error{program + ": not run: the round has ended", ErrorKind::unknown};
  const Clock::time_point started = Clock::now();
  Capture capture;
  CommandEnd end = spawn_and_collect(program, args, allowed.bound, capture);
  end.took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
  round_ran(is_query, end.took, end.kind == CommandEnd::Kind::timed_out);
  log_command_end(kind, program, args, end);
  if (stderr_too && end.kind == CommandEnd::Kind::exited && end.code == 0) capture.out += capture.err;
  return result_of(program, args, end, capture);
}

std::vector<char*> environment_with(const std::vector<std::string>& overrides) {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const std::string& o) {
      const std::size_t eq = o.find('=');
      return entry.substr(0, entry.find('=')) == std::string_view(o).substr(0, eq);
    });
    if (!replaced) env.push_back(*e);
  }
  for (const std::string& o : overrides) env.push_back(const_cast<char*>(o.c_str()));
  env.push_back(nullptr);
  return env;
}

// Standard output into what standard error is now: after a rotation that is
// the new log file, while a descriptor 1 inherited from the start would still
// be the old one. Left alone without a standard error.
int output_to_standard_error(posix_spawn_file_actions_t& actions) {
  if (retry_eintr([] { return ::fcntl(STDERR_FILENO, F_GETFD); }) == -1) return 0;
  return posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
}

// The wait status, or the end that tells why there is none.
Result<int> spawn_and_wait(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env_overrides, CommandEnd& end) {
  SpawnSetup setup;
  std::vector<char*> argv = argument_vector(program, args);
  std::vector<char*> env = environment_with(env_overrides);
  pid_t pid = 0;
  int rc = output_to_standard_error(setup.actions);
  if (rc == 0) rc = prepare_attributes(setup.attr);
  if (rc == 0) rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env.data());
  if (rc != 0) {
    end = not_started(rc);
    return errno_error(rc);
  }
  int status = 0;
  const pid_t r = retry_eintr([&] { return ::waitpid(pid, &status, 0); });
  end = end_of_wait(r, status);
  if (end.kind == CommandEnd::Kind::lost) return errno_error(end.code);
  return status;
}

}  // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds bound) {
  return run_as(CommandKind::change, program, args, bound);
}

RunResult run_query(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds bound) {
  return run_as(CommandKind::query, program, args, bound);
}

RunResult run_reporting_on_stderr(const std::string& program, const std::vector<std::string>& args) {
  return run_as(CommandKind::change, program, args, RUN_TIMEOUT, true);
}

RunResult run_pkill(const std::vector<std::string>& args) {
  return run_as(CommandKind::pkill, PKILL, args, RUN_TIMEOUT);
}

Result<int> run_attached(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env_overrides) {
  const Clock::time_point start = Clock::now();
  CommandEnd end;
  Result<int> status = spawn_and_wait(program, args, env_overrides, end);
  end.took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  log_command_end(CommandKind::change, program, args, end);
  return status;
}

}  // namespace zelto

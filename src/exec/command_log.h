// The external commands the daemon runs, as the log shows them: the argument
// vector, how the command ended and how long it took. What a command wrote is
// never logged: `wg setconf` quotes a line or key of the configuration it
// could not read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "log/log.h"

namespace zelto {

struct CommandEnd {
  enum class Kind {
    not_started,  // `error` says why
    exited,       // `code` is the exit status
    signaled,     // `code` is the signal
    timed_out,    // killed by the daemon after `code` seconds
    lost,         // started, but how it ended is not known; `error` says why
  };
  Kind kind = Kind::exited;
  int code = 0;
  std::string error;
  std::chrono::nanoseconds took{};
};

// The end that a wait status tells.
CommandEnd end_from_wait_status(int status, std::chrono::nanoseconds took);

// "exit 0", "exit 3", "killed by signal 9", "timed out after 30 s and killed",
// "could not be started: <error>", "<error>".
std::string describe_end(const CommandEnd& end);

// "ran <command>: exit 0, 12 ms", a warning for any end but exit 0;
// "could not start <command>: <error>".
LogLine describe_run(const std::string& command, const CommandEnd& end);

// A command that only reads the host's state (`wg show`, `route get`,
// `networksetup -get...` and `-list...`): one that succeeds is counted, not
// logged, so that "status" and a re-check that changes nothing stay quiet.
bool only_reads(const std::string& program, const std::vector<std::string>& args);

// Logs a command that `run` or `run_attached` waited for. pkill's exit 1
// (no process matched: a "down" with no tunnel) is no warning.
void log_command_end(const std::string& program, const std::vector<std::string>& args, const CommandEnd& end);

}  // namespace zelto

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
    lost,         // started, but how it ended is not known: `error` says what
                  // failed ("waiting for it"), `code` its errno
  };
  Kind kind = Kind::exited;
  int code = 0;
  std::string error;
  std::chrono::nanoseconds took{};
};

// The end that a wait status tells.
CommandEnd end_from_wait_status(int status, std::chrono::nanoseconds took);

// "exit 0", "exit 3", "killed by signal 9", "timed out after 30 s and killed",
// "could not be started: <error>", "<error>: <os_error of code>".
std::string describe_end(const CommandEnd& end);

// "ran <command>: exit 0, 12 ms", a warning for any end but exit 0;
// "could not start <command>: <error>".
LogLine describe_run(const std::string& command, const CommandEnd& end);

// What a command does, as its runner says (exec/run.h): a query only reads
// the host's state, so one that succeeds is counted, not logged, and "status"
// and a re-check that changes nothing stay quiet; pkill's exit 1 means that
// no process matched (a "down" with no tunnel), which is no warning.
enum class CommandKind { change, query, pkill };

// Logs a command that `run` or `run_attached` waited for.
void log_command_end(CommandKind kind, const std::string& program, const std::vector<std::string>& args,
                     const CommandEnd& end);

}  // namespace zelto

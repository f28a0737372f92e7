/*
 * Turns the way a command ended into a CommandEnd, then into words, then into a log line whose
 * level tells success from trouble. log_command_end either counts a successful query or has
 * describe_run build the line around describe_end's words, and corrects the level for one pkill
 * result.
 */
#include "exec/command_log.h"

#include <sys/wait.h>

#include "base/os_error.h"

namespace zelto {

CommandEnd end_from_wait_status(int status, std::chrono::nanoseconds took) {
  // The exit status has a meaning only when no signal ended the process, so this is tested first.
  // Everything else is taken as an exit; a status that reports a stopped process does not belong
  // here.
  if (WIFSIGNALED(status)) return {CommandEnd::Kind::signaled, WTERMSIG(status), {}, took};
  return {CommandEnd::Kind::exited, WEXITSTATUS(status), {}, took};
}

std::string describe_end(const CommandEnd& end) {
  switch (end.kind) {
    case CommandEnd::Kind::not_started: return "could not be started: " + end.error;
    case CommandEnd::Kind::exited: return "exit " + std::to_string(end.code);
    case CommandEnd::Kind::signaled: return "killed by signal " + std::to_string(end.code);
    // `code` is the limit that was set; the time really taken is in `took`.
    case CommandEnd::Kind::timed_out: return "timed out after " + std::to_string(end.code) + " s and killed";
    case CommandEnd::Kind::lost: return end.error + ": " + os_error(end.code);
  }
  return end.error;
}

LogLine describe_run(const std::string& command, const CommandEnd& end) {
  if (end.kind == CommandEnd::Kind::not_started)
    return {LogLevel::warn, "could not start " + command + ": " + end.error};
  const bool succeeded = end.kind == CommandEnd::Kind::exited && end.code == 0;
  return {succeeded ? LogLevel::info : LogLevel::warn,
          "ran " + command + ": " + describe_end(end) + ", " + describe_duration(end.took)};
}

void log_command_end(CommandKind kind, const std::string& program, const std::vector<std::string>& args,
                     const CommandEnd& end) {
  const bool succeeded = end.kind == CommandEnd::Kind::exited && end.code == 0;
  // Leaves before any text is built. A query that failed goes on and gets its warning.
  if (succeeded && kind == CommandKind::query) return log_counted("queries");
  LogLine line = describe_run(describe_command(program, args), end);
  // Exit 1 alone is lowered to info; exit 2 or a death by signal keeps the warning from
  // describe_run.
  if (kind == CommandKind::pkill && end.kind == CommandEnd::Kind::exited && end.code == 1) {
    line = {LogLevel::info, line.message + ", no process matched"};
  }
  log_event(line.level, line.message);
}

}  // namespace zelto

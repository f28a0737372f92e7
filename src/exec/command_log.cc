#include "exec/command_log.h"

#include <sys/wait.h>

#include <algorithm>
#include <string_view>

namespace zelto {
namespace {

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// route's command is its first argument that is no option ("route -n get default").
std::string_view route_command(const std::vector<std::string>& args) {
  const auto it = std::find_if(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with('-'); });
  return it == args.end() ? std::string_view() : std::string_view(*it);
}

}  // namespace

CommandEnd end_from_wait_status(int status, std::chrono::nanoseconds took) {
  if (WIFSIGNALED(status)) return {CommandEnd::Kind::signaled, WTERMSIG(status), {}, took};
  return {CommandEnd::Kind::exited, WEXITSTATUS(status), {}, took};
}

std::string describe_end(const CommandEnd& end) {
  switch (end.kind) {
    case CommandEnd::Kind::not_started: return "could not be started: " + end.error;
    case CommandEnd::Kind::exited: return "exit " + std::to_string(end.code);
    case CommandEnd::Kind::signaled: return "killed by signal " + std::to_string(end.code);
    case CommandEnd::Kind::timed_out: return "timed out after " + std::to_string(end.code) + " s and killed";
    case CommandEnd::Kind::lost: return end.error;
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

bool only_reads(const std::string& program, const std::vector<std::string>& args) {
  const std::string_view name = base_name(program);
  const std::string_view first = args.empty() ? std::string_view() : std::string_view(args.front());
  if (name == "wg") return first == "show";
  if (name == "networksetup") return first.starts_with("-get") || first.starts_with("-list");
  if (name == "route") return route_command(args) == "get";
  return false;
}

void log_command_end(const std::string& program, const std::vector<std::string>& args, const CommandEnd& end) {
  const bool succeeded = end.kind == CommandEnd::Kind::exited && end.code == 0;
  if (succeeded && only_reads(program, args)) return log_counted(Counted::read_only_command);
  LogLine line = describe_run(describe_command(program, args), end);
  if (base_name(program) == "pkill" && end.kind == CommandEnd::Kind::exited && end.code == 1) {
    line = {LogLevel::info, line.message + ", no process matched"};
  }
  log_event(line.level, line.message);
}

}  // namespace zelto

#include "control/cli.h"

#include <sys/un.h>

#include <algorithm>

#include "base/text.h"
#include "paths.h"

namespace zelto {
namespace {

bool is_help(std::string_view arg) { return arg == "help" || arg == "-h" || arg == "--help"; }

const Subcommand* find_subcommand(std::string_view name) {
  for (const Subcommand& command : SUBCOMMANDS) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// sockaddr_un holds the path with its terminating NUL.
bool fits_socket_address(const std::string& path) {
  return !path.empty() && path.size() < sizeof(sockaddr_un{}.sun_path) && path.find('\0') == std::string::npos;
}

std::string synopsis(const Subcommand& command) {
  std::string text(command.name);
  if (command.sends == Sends::configuration) text += " FILE";
  return text;
}

// The words that are not options, or why the options cannot be read.
Result<std::vector<std::string>> take_options(const std::vector<std::string>& args, Invocation& invocation) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--json") {
      invocation.json = true;
    } else if (arg == "--socket") {
      if (!has_value) return Error{"--socket needs a PATH"};
      invocation.socket_path = args[++i];
    } else if (arg == "--timeout") {
      if (!has_value || !parse_unsigned(args[++i], MAX_TIMEOUT_SECONDS, invocation.timeout_seconds)) {
        return Error{"--timeout takes a whole number of seconds, at most a year"};
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Error{"unknown option: " + arg};
    } else {
      words.push_back(arg);
    }
  }
  return words;
}

}  // namespace

Result<Invocation> parse_command_line(const std::vector<std::string>& args) {
  Invocation invocation;
  invocation.socket_path = SOCKET_PATH;
  if (args.size() == 1 && is_help(args[0])) {
    invocation.action = Action::help;
    return invocation;
  }
  if (args.size() == 1 && args[0] == "--version") {
    invocation.action = Action::version;
    return invocation;
  }
  Result<std::vector<std::string>> words = take_options(args, invocation);
  if (!words.ok()) return words.failure();
  const std::vector<std::string>& w = words.value();
  if (w.empty()) return Error{"no command given"};
  invocation.command = find_subcommand(w[0]);
  if (invocation.command == nullptr) return Error{"unknown command: " + w[0]};
  const std::size_t operands = invocation.command->sends == Sends::configuration ? 1 : 0;
  if (w.size() - 1 < operands) return Error{std::string(invocation.command->name) + " needs a FILE"};
  if (w.size() - 1 > operands) {
    const std::string name(invocation.command->name);
    return Error{operands == 0 ? name + " takes no argument, got " + w[1]
                               : name + " takes one FILE, got another: " + w[2]};
  }
  if (operands == 1) invocation.file = w[1];
  if (!fits_socket_address(invocation.socket_path)) {
    return Error{"socket path too long or not a path: " + invocation.socket_path};
  }
  return invocation;
}

std::string usage_text() {
  std::size_t width = 0;
  for (const Subcommand& command : SUBCOMMANDS) width = std::max(width, synopsis(command).size());
  std::string text =
      "usage: zeltovpnctl [--socket PATH] [--json] [--timeout SECONDS] COMMAND\n"
      "       zeltovpnctl help | --version\n"
      "\n"
      "commands:\n";
  for (const Subcommand& command : SUBCOMMANDS) {
    const std::string name = synopsis(command);
    text += "  " + name + std::string(width - name.size() + 3, ' ') + std::string(command.description) + "\n";
  }
  text +=
      "\n"
      "options:\n"
      "  --socket PATH      the daemon's socket (default " +
      std::string(SOCKET_PATH) +
      ")\n"
      "  --json             print the daemon's reply line as it is\n"
      "  --timeout SECONDS  give up waiting for the daemon after this long (default " +
      std::to_string(DEFAULT_TIMEOUT_SECONDS) +
      ", 0 waits for ever)\n"
      "\n"
      "exit status: 0 success, " +
      std::to_string(EXIT_DAEMON_ERROR) + " the daemon reported an error, " + std::to_string(EXIT_USAGE) +
      " usage or unusable file, " + std::to_string(EXIT_UNREACHABLE) + " daemon unreachable\n";
  return text;
}

}  // namespace zelto

/*
 * Turns the arguments into an Invocation, or into an Error whose text is meant for the user, and
 * builds the usage text from the same table. A lone help or version word is handled first;
 * otherwise take_options fills in the option fields and hands back the remaining words. The
 * longest matching subcommand name is taken from their start, and what is left is checked as
 * operands. The socket path is checked last, so a wrong command is reported before a bad path.
 */
#include "control/cli.h"

#include <sys/un.h>

#include <algorithm>

#include "base/text.h"
#include "paths.h"

namespace zelto {
namespace {

bool is_help(std::string_view arg) { return arg == "help" || arg == "-h" || arg == "--help"; }

// How many of `words` the subcommand's name takes from their start; 0 for none.
std::size_t words_taken(const Subcommand& command, const std::vector<std::string>& words) {
  std::string_view name = command.name;
  std::size_t i = 0;
  for (; !name.empty(); ++i) {
    const std::string_view word = name.substr(0, name.find(' '));
    // Each argument must equal one whole word of the name, so the single argument "killswitch on"
    // does not match the two-word name.
    if (i == words.size() || words[i] != word) return 0;
    // The last word has no blank after it, so the removal is capped at what is left of the name.
    name.remove_prefix(std::min(name.size(), word.size() + 1));
  }
  return i;
}

// The subcommand whose name takes the most of `words` ("killswitch on" over
// "killswitch"); null when none does.
const Subcommand* find_subcommand(const std::vector<std::string>& words, std::size_t& taken) {
  const Subcommand* found = nullptr;
  taken = 0;
  for (const Subcommand& command : SUBCOMMANDS) {
    const std::size_t n = words_taken(command, words);
    // Strictly more, so a row that takes no word is never chosen and found stays null.
    if (n > taken) {
      taken = n;
      found = &command;
    }
  }
  return found;
}

// sockaddr_un holds the path with its terminating NUL.
bool fits_socket_address(const std::string& path) {
  // Strictly less leaves room for the NUL. A NUL inside the path would end the address early.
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
      // The next argument is the value whatever it looks like, even another option's name. A
      // repeated option overwrites the earlier value.
      invocation.socket_path = args[++i];
    } else if (arg == "--timeout") {
      // has_value is tested first, so args[++i] cannot read past the end.
      if (!has_value || !parse_unsigned(args[++i], MAX_TIMEOUT_SECONDS, invocation.timeout_seconds)) {
        return Error{"--timeout takes a whole number of seconds, at most a year"};
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" does not come here: it counts as a word, the FILE that means standard input.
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
  // Set before the options are read, so that --socket can replace it.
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
  std::size_t taken = 0;
  invocation.command = find_subcommand(w, taken);
  if (invocation.command == nullptr) return Error{"unknown command: " + w[0]};
  const std::size_t operands = invocation.command->sends == Sends::configuration ? 1 : 0;
  // taken is at most w.size(), so the unsigned subtraction cannot wrap.
  if (w.size() - taken < operands) return Error{std::string(invocation.command->name) + " needs a FILE"};
  if (w.size() - taken > operands) {
    const std::string name(invocation.command->name);
    // For "up a b" taken is 1, so w[2], the b, is the surplus word.
    return Error{operands == 0 ? name + " takes no argument, got " + w[taken]
                               : name + " takes one FILE, got another: " + w[taken + 1]};
  }
  if (operands == 1) invocation.file = w[taken];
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
    // Pads to the longest synopsis plus 3 blanks: beside "killswitch off" with 14 characters,
    // "ping" gets 14 - 4 + 3 = 13.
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

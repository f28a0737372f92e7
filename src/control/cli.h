// zeltovpnctl's command line: its subcommands as one table, from which both
// the parsing and the usage text are made, so that a new subcommand is one
// row. Pure functions, no I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace zelto {

// What a subcommand sends.
enum class Sends {
  its_request,    // the request as the row names it ("ping", "killswitch on")
  configuration,  // "up " and the file FILE in request form (up_request)
};

// Which reader the daemon's reply to it goes through.
enum class Reads {
  ok_reply,           // {"ok":true} or {"ok":false,"error":"..."} (parse_ok_reply)
  status_reply,       // the status shapes (parse_status_reply)
  kill_switch_reply,  // {"on":B,"blocking":B} (parse_kill_switch_reply)
};

struct Subcommand {
  std::string_view name;     // the words typed, one blank apart ("killswitch on")
  std::string_view request;  // the daemon's request (a row of control/requests.h) that it sends
  Sends sends;
  Reads reads;
  std::string_view success;      // printed for an ok_reply that succeeded
  std::string_view description;  // its line in the usage text
};

inline constexpr Subcommand SUBCOMMANDS[] = {
    {"ping", "ping", Sends::its_request, Reads::ok_reply, "zeltovpn-helper is running", "check that the daemon answers"},
    {"status", "status", Sends::its_request, Reads::status_reply, "",
     "show whether the tunnel is up, its latest handshake and traffic"},
    {"up", "up", Sends::configuration, Reads::ok_reply, "tunnel up",
     "bring a tunnel up from a WireGuard configuration file (- reads standard input)"},
    {"down", "down", Sends::its_request, Reads::ok_reply, "tunnel down", "tear the tunnel down and restore DNS and routes"},
    {"killswitch", "killswitch", Sends::its_request, Reads::kill_switch_reply, "",
     "show whether the kill switch is on and blocking"},
    {"killswitch on", "killswitch on", Sends::its_request, Reads::ok_reply, "kill switch on",
     "block all traffic outside the tunnel, also once it dies, until down"},
    {"killswitch off", "killswitch off", Sends::its_request, Reads::ok_reply, "kill switch off",
     "stop blocking traffic outside the tunnel"},
};

// zeltovpnctl's exit statuses besides 0, success.
inline constexpr int EXIT_DAEMON_ERROR = 1;  // the daemon answered with an error, or oddly
inline constexpr int EXIT_USAGE = 2;         // bad arguments, or a file that cannot be sent
inline constexpr int EXIT_UNREACHABLE = 3;   // no connection, or no reply

inline constexpr unsigned long long DEFAULT_TIMEOUT_SECONDS = 120;
inline constexpr unsigned long long MAX_TIMEOUT_SECONDS = 86400ull * 365;

enum class Action {
  help,     // print the usage text and succeed
  version,  // print the version and succeed
  send,     // send `command`'s request
};

struct Invocation {
  Action action = Action::send;
  const Subcommand* command = nullptr;  // a row of SUBCOMMANDS when action is send, else null
  std::string file = {};                // FILE of a subcommand that sends a configuration, else empty
  std::string socket_path = {};         // the daemon's socket: --socket's value or SOCKET_PATH
  bool json = false;                    // --json: print the reply line as it came
  unsigned long long timeout_seconds = DEFAULT_TIMEOUT_SECONDS;  // --timeout; 0 waits for ever

  bool operator==(const Invocation&) const = default;
};

// Reads the arguments after the program's name. "help", "-h" and "--help"
// mean help, and "--version" the version, only as the sole argument; anywhere
// else each is an argument like any other ("up help" sends the file help).
// Options (--socket PATH, --json, --timeout SECONDS) may stand before or after
// the subcommand and its operand. Fails, with a reason for the user, on an
// unknown option or subcommand, a missing or surplus operand, an option
// without its value, a timeout that is no whole number of seconds up to a
// year, or a socket path that cannot be a Unix socket's address.
Result<Invocation> parse_command_line(const std::vector<std::string>& args);

// "usage: zeltovpnctl ...", the subcommands of SUBCOMMANDS with their
// descriptions, the options and the exit statuses; ends in a line feed.
std::string usage_text();

}  // namespace zelto

/*
 * Checks the parsing, the usage text and that each subcommand's request is known to the daemon's
 * table. The parsing tests run through tables of arguments: accepted ones are compared as whole
 * Invocations, so a field that should keep its default is checked too, and refused ones by the
 * start of their error. Expected names a subcommand by its text, and invocation turns that into
 * the real type with the help of subcommand. joined labels a failing case with its arguments.
 */
#include "control/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/requests.h"
#include "paths.h"

namespace zelto {
namespace {

using Args = std::vector<std::string>;

// Returns the row itself, not a copy: Invocation's operator== compares command as a pointer, so an
// expected value must point into SUBCOMMANDS as the parser's does. A name that no row has gives
// null.
const Subcommand* subcommand(std::string_view name) {
  for (const Subcommand& command : SUBCOMMANDS) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// One expected result in short form, where a case writes only what differs from the defaults. The
// order of the members matters, because most cases fill them by position: {"ping", "", "/b"} sets
// the command, no file and the socket.
struct Expected {
  std::string command;  // empty for help and --version
  std::string file = {};
  std::string socket = SOCKET_PATH;
  bool json = false;
  unsigned long long timeout = DEFAULT_TIMEOUT_SECONDS;
  Action action = Action::send;
};

Invocation invocation(const Expected& e) {
  Invocation i;
  i.action = e.action;
  // An empty name stands for null, which the parser leaves for help and --version.
  i.command = e.command.empty() ? nullptr : subcommand(e.command);
  i.file = e.file;
  i.socket_path = e.socket;
  i.json = e.json;
  i.timeout_seconds = e.timeout;
  return i;
}

const Expected HELP = {.command = "", .action = Action::help};

// Puts each argument in brackets, so that an empty one shows as [] and the single argument
// [killswitch on] reads differently from [killswitch][on].
std::string joined(const Args& args) {
  std::string text;
  for (const auto& arg : args) text += "[" + arg + "]";
  return text;
}

TEST(ParseCommandLine, reads_what_each_word_means_where_it_stands) {
  struct Case {
    Args args;
    Expected expected;
  };
  const std::string long_enough(103, 's');  // with its NUL the most a socket address holds on macOS
  // The row with /a and /b shows that the last --socket wins, "killswitch --json on" that an
  // option may split a subcommand's name, and 31536000 that the limit of 86400 * 365 seconds is
  // itself accepted.
  const Case cases[] = {
      {{"help"}, HELP},
      {{"-h"}, HELP},
      {{"--help"}, HELP},
      {{"--version"}, {.command = "", .action = Action::version}},
      {{"ping"}, {"ping"}},
      {{"status"}, {"status"}},
      {{"down"}, {"down"}},
      {{"up", "wg0.conf"}, {"up", "wg0.conf"}},
      {{"killswitch"}, {"killswitch"}},
      {{"killswitch", "on"}, {"killswitch on"}},
      {{"killswitch", "off"}, {"killswitch off"}},
      {{"killswitch", "--json", "on"}, {"killswitch on", "", SOCKET_PATH, true}},
      {{"up", "-"}, {"up", "-"}},
      // "help" elsewhere is an argument like any other: a file, a socket.
      {{"up", "help"}, {"up", "help"}},
      {{"--socket", "/s", "up", "help"}, {"up", "help", "/s"}},
      {{"--socket", "help", "ping"}, {"ping", "", "help"}},
      // --socket before, between and after.
      {{"--socket", "/s", "up", "f"}, {"up", "f", "/s"}},
      {{"up", "--socket", "/s", "f"}, {"up", "f", "/s"}},
      {{"up", "f", "--socket", "/s"}, {"up", "f", "/s"}},
      {{"--socket", "/a", "--socket", "/b", "ping"}, {"ping", "", "/b"}},
      {{"--socket", long_enough, "ping"}, {"ping", "", long_enough}},
      {{"--json", "status"}, {"status", "", SOCKET_PATH, true}},
      {{"status", "--json"}, {"status", "", SOCKET_PATH, true}},
      {{"--timeout", "0", "ping"}, {"ping", "", SOCKET_PATH, false, 0}},
      {{"ping", "--timeout", "5"}, {"ping", "", SOCKET_PATH, false, 5}},
      {{"--timeout", "31536000", "--json", "--socket", "/s", "up", "f"}, {"up", "f", "/s", true, 31536000}},
  };
  for (const auto& c : cases) {
    const Result<Invocation> parsed = parse_command_line(c.args);
    // Ends the test at a refusal, since there is then no Invocation to compare.
    ASSERT_TRUE(parsed.ok()) << joined(c.args) << ": " << parsed.error();
    EXPECT_TRUE(parsed.value() == invocation(c.expected)) << joined(c.args);
  }
}

TEST(ParseCommandLine, refuses_what_it_cannot_read_and_says_why) {
  struct Case {
    Args args;
    std::string error;
  };
  // 31536001 is one second over the limit. The path with a NUL is built with its length, 4,
  // because a std::string made from the bare literal would end at the NUL and give the acceptable
  // path /a.
  const Case cases[] = {
      {{}, "no command given"},
      {{"--json"}, "no command given"},
      {{"--socket", "/s"}, "no command given"},
      // help, -h, --help and --version mean themselves only alone.
      {{"help", "ping"}, "unknown command: help"},
      {{"--json", "help"}, "unknown command: help"},
      {{"--socket", "/s", "help"}, "unknown command: help"},
      {{"ping", "help"}, "ping takes no argument, got help"},
      {{"up", "f", "help"}, "up takes one FILE, got another: help"},
      {{"-h", "ping"}, "unknown option: -h"},
      {{"ping", "--help"}, "unknown option: --help"},
      {{"up", "--help"}, "unknown option: --help"},
      {{"--version", "ping"}, "unknown option: --version"},
      {{"status", "--version"}, "unknown option: --version"},
      {{"--version", "--version"}, "unknown option: --version"},
      {{"help", "help"}, "unknown command: help"},
      // Unknown commands and options.
      {{"frob"}, "unknown command: frob"},
      {{"PING"}, "unknown command: PING"},
      {{""}, "unknown command: "},
      {{"frob", "x"}, "unknown command: frob"},
      {{"--jsn", "ping"}, "unknown option: --jsn"},
      // Missing and surplus operands.
      {{"up"}, "up needs a FILE"},
      {{"--socket", "/s", "up"}, "up needs a FILE"},
      {{"up", "a", "b"}, "up takes one FILE, got another: b"},
      {{"ping", "x"}, "ping takes no argument, got x"},
      {{"status", "status"}, "status takes no argument, got status"},
      {{"down", "-"}, "down takes no argument, got -"},
      {{"killswitch", "toggle"}, "killswitch takes no argument, got toggle"},
      {{"killswitch", "on", "off"}, "killswitch on takes no argument, got off"},
      {{"on"}, "unknown command: on"},
      {{"killswitch on"}, "unknown command: killswitch on"},
      // Options without their value, or with a wrong one.
      {{"ping", "--socket"}, "--socket needs a PATH"},
      {{"--socket"}, "--socket needs a PATH"},
      {{"--socket", "", "ping"}, "socket path too long or not a path: "},
      {{"--socket", std::string(200, 's'), "ping"}, "socket path too long or not a path: "},
      {{"--socket", std::string("/a\0b", 4), "ping"}, "socket path too long or not a path: "},
      {{"ping", "--timeout"}, "--timeout takes a whole number of seconds"},
      {{"--timeout", "x", "ping"}, "--timeout takes a whole number of seconds"},
      {{"--timeout", "-1", "ping"}, "--timeout takes a whole number of seconds"},
      {{"--timeout", "1.5", "ping"}, "--timeout takes a whole number of seconds"},
      {{"--timeout", "31536001", "ping"}, "--timeout takes a whole number of seconds"},
  };
  for (const auto& c : cases) {
    const Result<Invocation> parsed = parse_command_line(c.args);
    ASSERT_FALSE(parsed.ok()) << joined(c.args);
    // Only the start is compared, so a row may leave out the tail, such as the timeout's "at most
    // a year" or the refused path.
    EXPECT_TRUE(parsed.error().starts_with(c.error)) << joined(c.args) << ": " << parsed.error();
  }
}

TEST(UsageText, lists_every_subcommand_of_the_table_with_its_description) {
  // Compares the whole text, so a new or reworded row of SUBCOMMANDS must be matched here. The
  // socket path and the 120 seconds are written out, so changing either constant fails this test
  // too.
  EXPECT_EQ(usage_text(),
            "usage: zeltovpnctl [--socket PATH] [--json] [--timeout SECONDS] COMMAND\n"
            "       zeltovpnctl help | --version\n"
            "\n"
            "commands:\n"
            "  ping             check that the daemon answers\n"
            "  status           show whether the tunnel is up, its latest handshake and traffic\n"
            "  up FILE          bring a tunnel up from a WireGuard configuration file (- reads standard input)\n"
            "  down             tear the tunnel down and restore DNS and routes\n"
            "  killswitch       show whether the kill switch is on and blocking\n"
            "  killswitch on    block all traffic outside the tunnel, also once it dies, until down\n"
            "  killswitch off   stop blocking traffic outside the tunnel\n"
            "\n"
            "options:\n"
            "  --socket PATH      the daemon's socket (default /var/run/zeltovpn-helper.sock)\n"
            "  --json             print the daemon's reply line as it is\n"
            "  --timeout SECONDS  give up waiting for the daemon after this long (default 120, 0 waits for ever)\n"
            "\n"
            "exit status: 0 success, 1 the daemon reported an error, 2 usage or unusable file, 3 daemon unreachable\n");
}

// The client's table and the daemon's are tied: what a subcommand sends is a
// request that the daemon's table recognises by that name.
TEST(Subcommands, every_subcommand_sends_a_request_of_the_daemon_s_table) {
  for (const Subcommand& command : SUBCOMMANDS) {
    // A configuration goes out as the request's name, a blank and the file's text, so some text
    // follows the name here; the other requests are sent just as their row has them.
    const std::string sent =
        command.sends == Sends::configuration ? std::string(command.request) + " [Interface]" : std::string(command.request);
    EXPECT_EQ(parse_request(sent).name(), command.request) << command.name;
  }
}

}  // namespace
}  // namespace zelto

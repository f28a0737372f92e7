// zeltovpnctl: talks to zeltovpn-helper over its control socket, one request
// per connection, for people (plain lines) and scripts (--json, exit status).
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "control/client.h"
#include "exec/fd.h"
#include "paths.h"
#include "version.h"

namespace zelto {
namespace {

constexpr int EXIT_DAEMON_ERROR = 1;  // the daemon answered with an error, or oddly
constexpr int EXIT_USAGE = 2;         // bad arguments, or a file that cannot be sent
constexpr int EXIT_UNREACHABLE = 3;   // no connection, or no reply
constexpr std::size_t MAX_REPLY_BYTES = 1 << 20;

constexpr std::string_view USAGE =
    "usage: zeltovpnctl [--socket PATH] [--json] [--timeout SECONDS] COMMAND\n"
    "\n"
    "commands:\n"
    "  ping      check that the daemon answers\n"
    "  status    show whether the tunnel is up, its latest handshake and traffic\n"
    "  up FILE   bring a tunnel up from a WireGuard configuration file (- reads standard input)\n"
    "  down      tear the tunnel down and restore DNS and routes\n"
    "\n"
    "options:\n"
    "  --socket PATH      the daemon's socket (default /var/run/zeltovpn-helper.sock)\n"
    "  --json             print the daemon's reply line as it is\n"
    "  --timeout SECONDS  give up waiting for the daemon after this long (default 120, 0 waits for ever)\n"
    "\n"
    "exit status: 0 success, 1 the daemon reported an error, 2 usage or unusable file, 3 daemon unreachable\n";

struct Options {
  std::string socket_path{SOCKET_PATH};
  bool json = false;
  unsigned long long timeout_seconds = 120;
  std::string command;
  std::string file;
};

void print_error(std::string_view message) {
  std::fprintf(stderr, "zeltovpnctl: %.*s\n", static_cast<int>(message.size()), message.data());
}

bool known_command(std::string_view command) {
  return command == "ping" || command == "status" || command == "up" || command == "down";
}

// sockaddr_un holds the path with its terminating NUL.
bool fits_socket_address(const std::string& path) {
  return path.size() < sizeof(sockaddr_un{}.sun_path) && path.find('\0') == std::string::npos;
}

// Every way the command line can be wrong is a usage error.
Result<Options> parse_args(int argc, char** argv) {
  Options options;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--socket" && has_value) {
      options.socket_path = argv[++i];
    } else if (arg == "--timeout" && has_value) {
      if (!parse_unsigned(argv[++i], 86400ull * 365, options.timeout_seconds)) {
        return Error{"--timeout takes a whole number of seconds"};
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Error{"unknown option or missing value: " + std::string(arg)};
    } else {
      words.emplace_back(arg);
    }
  }
  const bool takes_file = !words.empty() && words[0] == "up";
  if (words.empty()) return Error{"no command given"};
  if (takes_file && words.size() == 1) return Error{"up needs a FILE"};
  if (words.size() != (takes_file ? 2u : 1u)) return Error{takes_file ? "up takes one FILE" : "too many arguments"};
  if (!known_command(words[0])) return Error{"unknown command: " + words[0]};
  if (!fits_socket_address(options.socket_path)) {
    return Error{"socket path too long or not a path: " + options.socket_path};
  }
  options.command = words[0];
  if (takes_file) options.file = words[1];
  return options;
}

std::string connect_failure(const std::string& path, int err) {
  switch (err) {
    case ENOENT:
      return "no socket at " + path +
             ": zeltovpn-helper is not running (on macOS: sudo launchctl bootstrap system "
             "/Library/LaunchDaemons/com.zeltovpn.helper.plist)";
    case EACCES:
    case EPERM:
      return "permission denied on " + path +
             ": the socket is mode 0660, owner root, group admin, because whoever may use it "
             "can change the host's routes and DNS; only root and members of the group admin "
             "may connect (try sudo)";
    case ECONNREFUSED:
      // macOS also refuses a connection when the listen queue is full.
      return "nothing is listening on " + path +
             ": zeltovpn-helper has stopped and left its socket file behind, or too many "
             "clients are already waiting for it";
    default: return "cannot connect to " + path + ": " + os_error(err);
  }
}

// `path` has passed fits_socket_address.
Result<UniqueFd> connect_to(const std::string& path, unsigned long long timeout_seconds) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.valid() || !set_cloexec(fd.get())) return Error{"socket: " + os_error(errno)};
  // A zero timeval means no time limit on either call, which is what 0 asks for.
  timeval limit{};
  limit.tv_sec = static_cast<decltype(limit.tv_sec)>(timeout_seconds);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (retry_eintr([&] { return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address); }) == -1) {
    return Error{connect_failure(path, errno)};
  }
  return fd;
}

bool timed_out(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// One line up to its line feed (not included), or everything until the daemon closes.
Result<std::string> read_reply(int fd, unsigned long long timeout_seconds) {
  std::string reply;
  char buffer[8192];
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n == -1) {
      if (timed_out(errno)) return Error{"no reply within " + std::to_string(timeout_seconds) + " s"};
      return Error{"reading the reply: " + os_error(errno)};
    }
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    if (reply.find('\n') != std::string::npos || reply.size() > MAX_REPLY_BYTES) break;
  }
  if (reply.empty()) {
    return Error{
        "the daemon closed the connection without a reply (it drops a request that is not UTF-8, too long, "
        "or too slow to arrive)"};
  }
  return reply.substr(0, reply.find('\n'));
}

// Sends one request line and returns the reply line without its line feed.
Result<std::string> exchange_with_daemon(const Options& options, std::string_view request) {
  Result<UniqueFd> fd = connect_to(options.socket_path, options.timeout_seconds);
  if (!fd.ok()) return Error{fd.error()};
  std::string line(request);
  line += '\n';
  if (!write_all(fd.value().get(), line)) {
    if (timed_out(errno)) return Error{"the daemon did not take the request within the time limit"};
    return Error{"sending the request: " + os_error(errno)};
  }
  ::shutdown(fd.value().get(), SHUT_WR);
  return read_reply(fd.value().get(), options.timeout_seconds);
}

// The request line without its line feed; fails when the file cannot be read or sent as it is.
Result<std::string> build_request(const Options& options) {
  if (options.command != "up") return options.command;
  const std::string path = options.file == "-" ? "/dev/stdin" : options.file;
  const Result<std::string> text = read_file(path);
  if (!text.ok()) return Error{"cannot read " + options.file + ": " + text.error()};
  Result<std::string> line = up_request(text.value());
  if (!line.ok()) return Error{"cannot send " + options.file + " to the daemon: " + line.error()};
  return line;
}

int report(const Options& options, const std::string& reply) {
  if (options.json) std::printf("%s\n", reply.c_str());
  if (options.command == "status") {
    const Result<TunnelStatus> status = parse_status_reply(reply);
    if (!status.ok()) {
      print_error(status.error());
      return EXIT_DAEMON_ERROR;
    }
    if (!options.json) {
      const auto now = static_cast<std::uint64_t>(std::time(nullptr));
      std::printf("%s\n", status_line(status.value(), now).c_str());
    }
    return 0;
  }
  const Status ok = parse_ok_reply(reply);
  if (!ok.ok()) {
    print_error(ok.error());
    return EXIT_DAEMON_ERROR;
  }
  if (!options.json) {
    std::printf("%s\n", options.command == "ping" ? "zeltovpn-helper is running"
                        : options.command == "up" ? "tunnel up"
                                                  : "tunnel down");
  }
  return 0;
}

// Three phases, each with its own exit status on failure: the command line,
// the request (the file for "up"), the exchange with the daemon.
int client_main(int argc, char** argv) {
  const Result<Options> options = parse_args(argc, argv);
  if (!options.ok()) {
    print_error(options.error());
    std::fputs(USAGE.data(), stderr);
    return EXIT_USAGE;
  }
  const Result<std::string> request = build_request(options.value());
  if (!request.ok()) {
    print_error(request.error());
    return EXIT_USAGE;
  }
  const Result<std::string> reply = exchange_with_daemon(options.value(), request.value());
  if (!reply.ok()) {
    print_error(reply.error());
    return EXIT_UNREACHABLE;
  }
  return report(options.value(), reply.value());
}

}  // namespace
}  // namespace zelto

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("zeltovpnctl %.*s\n", static_cast<int>(zelto::ZELTO_VERSION.size()), zelto::ZELTO_VERSION.data());
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "help") {
      std::fputs(zelto::USAGE.data(), stdout);
      return 0;
    }
  }
  // A daemon that hangs up early must give an error here, not kill the client.
  std::signal(SIGPIPE, SIG_IGN);
  return zelto::client_main(argc, argv);
}

// zeltovpnctl: talks to zeltovpn-helper over its control socket, one request
// per connection, for people (plain lines) and scripts (--json, exit status).
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/client.h"
#include "exec/fd.h"
#include "paths.h"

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

struct Failure {
  int exit_status;
  std::string message;
};

void print_error(std::string_view message) {
  std::fprintf(stderr, "zeltovpnctl: %.*s\n", static_cast<int>(message.size()), message.data());
}

std::optional<Options> parse_args(int argc, char** argv, std::string& why) {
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
        why = "--timeout takes a whole number of seconds";
        return std::nullopt;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      why = "unknown option or missing value: " + std::string(arg);
      return std::nullopt;
    } else {
      words.emplace_back(arg);
    }
  }
  const bool takes_file = !words.empty() && words[0] == "up";
  if (words.empty() || words.size() != (takes_file ? 2u : 1u)) {
    why = words.empty() ? "no command given" : takes_file ? "up takes one FILE" : "too many arguments";
    if (takes_file && words.size() == 1) why = "up needs a FILE";
    return std::nullopt;
  }
  options.command = words[0];
  if (takes_file) options.file = words[1];
  return options;
}

Failure connect_failure(const std::string& path, int err) {
  switch (err) {
    case ENOENT:
      return {EXIT_UNREACHABLE, "no socket at " + path +
                                    ": zeltovpn-helper is not running (on macOS: sudo launchctl bootstrap system "
                                    "/Library/LaunchDaemons/com.zeltovpn.helper.plist)"};
    case EACCES:
    case EPERM:
      return {EXIT_UNREACHABLE, "permission denied on " + path +
                                    ": the socket is mode 0660, owner root, group admin, because whoever may use it "
                                    "can change the host's routes and DNS; only root and members of the group admin "
                                    "may connect (try sudo)"};
    case ECONNREFUSED:
      // macOS also refuses a connection when the listen queue is full.
      return {EXIT_UNREACHABLE, "nothing is listening on " + path +
                                    ": zeltovpn-helper has stopped and left its socket file behind, or too many "
                                    "clients are already waiting for it"};
    default:
      return {EXIT_UNREACHABLE, "cannot connect to " + path + ": " + os_error(err)};
  }
}

Result<UniqueFd> connect_to(const std::string& path, unsigned long long timeout_seconds, Failure& failure) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos) {
    failure = {EXIT_USAGE, "socket path too long or not a path: " + path};
    return Error{failure.message};
  }
  path.copy(address.sun_path, path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.valid() || !set_cloexec(fd.get())) {
    failure = {EXIT_UNREACHABLE, "socket: " + os_error(errno)};
    return Error{failure.message};
  }
  // A zero timeval means no time limit on either call, which is what 0 asks for.
  timeval limit{};
  limit.tv_sec = static_cast<decltype(limit.tv_sec)>(timeout_seconds);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (retry_eintr([&] { return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address); }) == -1) {
    failure = connect_failure(path, errno);
    return Error{failure.message};
  }
  return fd;
}

bool timed_out(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// One line up to its line feed (not included), or everything until the daemon closes.
std::optional<Failure> read_reply(int fd, unsigned long long timeout_seconds, std::string& reply) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n == -1) {
      if (timed_out(errno)) {
        return Failure{EXIT_UNREACHABLE, "no reply within " + std::to_string(timeout_seconds) + " s"};
      }
      return Failure{EXIT_UNREACHABLE, "reading the reply: " + os_error(errno)};
    }
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    if (reply.find('\n') != std::string::npos || reply.size() > MAX_REPLY_BYTES) break;
  }
  if (reply.empty()) {
    return Failure{EXIT_UNREACHABLE,
                   "the daemon closed the connection without a reply (it drops a request that is not UTF-8, too long, "
                   "or too slow to arrive)"};
  }
  reply = reply.substr(0, reply.find('\n'));
  return std::nullopt;
}

// Sends one request line and returns the reply line without its line feed.
std::optional<Failure> exchange(const Options& options, std::string_view request, std::string& reply) {
  Failure failure;
  Result<UniqueFd> fd = connect_to(options.socket_path, options.timeout_seconds, failure);
  if (!fd.ok()) return failure;
  std::string line(request);
  line += '\n';
  if (!write_all(fd.value().get(), line)) {
    if (timed_out(errno)) return Failure{EXIT_UNREACHABLE, "the daemon did not take the request within the time limit"};
    return Failure{EXIT_UNREACHABLE, "sending the request: " + os_error(errno)};
  }
  ::shutdown(fd.value().get(), SHUT_WR);
  return read_reply(fd.value().get(), options.timeout_seconds, reply);
}

std::optional<Failure> build_request(const Options& options, std::string& request) {
  if (options.command != "up") {
    request = options.command;
    return std::nullopt;
  }
  const std::string path = options.file == "-" ? "/dev/stdin" : options.file;
  const Result<std::string> text = read_file(path);
  if (!text.ok()) return Failure{EXIT_USAGE, "cannot read " + options.file + ": " + text.error()};
  Result<std::string> line = up_request(text.value());
  if (!line.ok()) return Failure{EXIT_USAGE, "cannot send " + options.file + " to the daemon: " + line.error()};
  request = std::move(line).value();
  return std::nullopt;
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

int run(int argc, char** argv) {
  std::string why;
  const std::optional<Options> options = parse_args(argc, argv, why);
  if (!options) {
    print_error(why);
    std::fputs(USAGE.data(), stderr);
    return EXIT_USAGE;
  }
  if (options->command != "ping" && options->command != "status" && options->command != "up" &&
      options->command != "down") {
    print_error("unknown command: " + options->command);
    std::fputs(USAGE.data(), stderr);
    return EXIT_USAGE;
  }
  std::string request, reply;
  std::optional<Failure> failure = build_request(*options, request);
  if (!failure) failure = exchange(*options, request, reply);
  if (failure) {
    print_error(failure->message);
    return failure->exit_status;
  }
  return report(*options, reply);
}

}  // namespace
}  // namespace zelto

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "help") {
      std::fputs(zelto::USAGE.data(), stdout);
      return 0;
    }
  }
  // A daemon that hangs up early must give an error here, not kill the client.
  std::signal(SIGPIPE, SIG_IGN);
  return zelto::run(argc, argv);
}

// zeltovpnctl: talks to zeltovpn-helper over its control socket, one request
// per connection, for people (plain lines) and scripts (--json, exit status).
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "control/cli.h"
#include "control/client.h"
#include "version.h"

namespace zelto {
namespace {

constexpr std::size_t MAX_REPLY_BYTES = 1 << 20;

void print_error(std::string_view message) {
  std::fprintf(stderr, "zeltovpnctl: %.*s\n", static_cast<int>(message.size()), message.data());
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
Result<std::string> exchange_with_daemon(const Invocation& invocation, std::string_view request) {
  Result<UniqueFd> fd = connect_to(invocation.socket_path, invocation.timeout_seconds);
  if (!fd.ok()) return fd.failure();
  std::string line(request);
  line += '\n';
  if (!write_all(fd.value().get(), line)) {
    if (timed_out(errno)) return Error{"the daemon did not take the request within the time limit"};
    return Error{"sending the request: " + os_error(errno)};
  }
  ::shutdown(fd.value().get(), SHUT_WR);
  return read_reply(fd.value().get(), invocation.timeout_seconds);
}

// The request line without its line feed; fails when the file cannot be read or sent as it is.
Result<std::string> build_request(const Invocation& invocation) {
  if (invocation.command->sends == Sends::its_request) return std::string(invocation.command->request);
  const std::string path = invocation.file == "-" ? "/dev/stdin" : invocation.file;
  const Result<std::string> text = read_file(path);
  if (!text.ok()) return Error{"cannot read " + invocation.file + ": " + text.error()};
  Result<std::string> line = up_request(text.value());
  if (!line.ok()) return Error{"cannot send " + invocation.file + " to the daemon: " + line.error()};
  return line;
}

int report(const Invocation& invocation, const std::string& reply) {
  if (invocation.json) std::printf("%s\n", reply.c_str());
  if (invocation.command->reads == Reads::kill_switch_reply) {
    const Result<KillSwitchStatus> status = parse_kill_switch_reply(reply);
    if (!status.ok()) {
      print_error(status.error());
      return EXIT_DAEMON_ERROR;
    }
    if (!invocation.json) std::printf("%s\n", kill_switch_line(status.value()).c_str());
    return 0;
  }
  if (invocation.command->reads == Reads::status_reply) {
    const Result<TunnelStatus> status = parse_status_reply(reply);
    if (!status.ok()) {
      print_error(status.error());
      return EXIT_DAEMON_ERROR;
    }
    if (!invocation.json) {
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
  if (!invocation.json) {
    const std::string_view success = invocation.command->success;
    std::printf("%.*s\n", static_cast<int>(success.size()), success.data());
  }
  return 0;
}

int send_and_report(const Invocation& invocation) {
  const Result<std::string> request = build_request(invocation);
  if (!request.ok()) {
    print_error(request.error());
    return EXIT_USAGE;
  }
  const Result<std::string> reply = exchange_with_daemon(invocation, request.value());
  if (!reply.ok()) {
    print_error(reply.error());
    return EXIT_UNREACHABLE;
  }
  return report(invocation, reply.value());
}

// Three phases, each with its own exit status on failure: the command line,
// the request (the file for "up"), the exchange with the daemon.
int client_main(const std::vector<std::string>& args) {
  const Result<Invocation> invocation = parse_command_line(args);
  if (!invocation.ok()) {
    print_error(invocation.error());
    std::fputs(usage_text().c_str(), stderr);
    return EXIT_USAGE;
  }
  switch (invocation.value().action) {
    case Action::help: std::fputs(usage_text().c_str(), stdout); return 0;
    case Action::version:
      std::printf("zeltovpnctl %.*s\n", static_cast<int>(ZELTO_VERSION.size()), ZELTO_VERSION.data());
      return 0;
    case Action::send: break;
  }
  return send_and_report(invocation.value());
}

}  // namespace
}  // namespace zelto

int main(int argc, char** argv) {
  // A daemon that hangs up early must give an error here, not kill the client.
  std::signal(SIGPIPE, SIG_IGN);
  return zelto::client_main(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
}

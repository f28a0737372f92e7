// The control socket end to end: start-up, the request grammar on the wire,
// and clients that misbehave, against the unchanged daemon in the sandbox.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A connected descriptor to the Unix socket at `path`, or -1.
int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

// Leaves a socket file behind, as a daemon that was killed does.
void make_stale_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(fd);
}

struct FileState {
  bool socket = false;
  unsigned mode = 0;
};

FileState state_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {S_ISSOCK(st.st_mode), static_cast<unsigned>(st.st_mode & 07777)};
}

class ControlE2e : public SandboxTest {};

TEST_F(ControlE2e, the_socket_replaces_what_stands_at_its_path_and_is_group_admin_0660) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& socket);
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}},
      {"stale socket", [](const fs::path& p) { make_stale_socket(p); }},
      {"regular file", [](const fs::path& p) { write_file(p, "left over\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    const fs::path socket = sandbox.host(SOCKET);
    c.prepare(socket);
    sandbox.start();

    EXPECT_EQ(sandbox.request("ping\n"), OK);
    const FileState file = state_of(socket);
    EXPECT_TRUE(file.socket);
    EXPECT_EQ(file.mode, 0660u) << std::oct << file.mode;
    EXPECT_EQ(sandbox.commands(), std::vector<Command>{CHOWN});
  }
}

TEST_F(ControlE2e, a_directory_at_the_socket_path_stops_start_up_with_the_socket_message) {
  Sandbox sandbox;
  fs::create_directory(sandbox.host(SOCKET));
  sandbox.launch();

  EXPECT_EQ(sandbox.wait_exit(), 1);
  // The message stays byte for byte what it always was, as the last line; the
  // log says it first in its own form.
  const std::string message = "сокет /var/run/zeltovpn-helper.sock: " + os_error(EADDRINUSE) + "\n";
  const std::string err = sandbox.daemon_stderr();
  EXPECT_TRUE(err.ends_with("\n" + message)) << err;
  EXPECT_EQ(events_starting(sandbox, "error "),
            std::vector<std::string>{"error cannot listen on /var/run/zeltovpn-helper.sock: " + os_error(EADDRINUSE) +
                                     "; exiting with status 1"});
  EXPECT_TRUE(sandbox.commands().empty());
  EXPECT_TRUE(fs::is_directory(sandbox.host(SOCKET)));
}

// The socket's group is then whatever it was born with, so only root gets in.
TEST_F(ControlE2e, the_daemon_serves_root_alone_when_chown_is_missing) {
  Sandbox sandbox(SandboxOptions{.missing = {"chown"}});
  sandbox.start();

  EXPECT_EQ(sandbox.request("ping\n"), OK);
  EXPECT_EQ(state_of(sandbox.host(SOCKET)).mode, 0600u);
  EXPECT_TRUE(sandbox.commands().empty());
}

TEST_F(ControlE2e, the_daemon_serves_root_alone_when_chown_fails_and_chown_writes_to_its_stderr) {
  Sandbox sandbox;
  sandbox.script("chown", "echo 'chown: admin: illegal group name' >&2; exit 1");
  sandbox.start();

  EXPECT_EQ(sandbox.request("ping\n"), OK);
  EXPECT_EQ(state_of(sandbox.host(SOCKET)).mode, 0600u);
  EXPECT_EQ(sandbox.commands(), std::vector<Command>{CHOWN});
  // chown shares the daemon's standard error, between the log's lines.
  const std::vector<std::string> lines = lines_in(sandbox.daemon_stderr());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "chown: admin: illegal group name"), 1) << sandbox.daemon_stderr();
  EXPECT_EQ(
      events_starting(sandbox, "warn ran /usr/sbin/chown root:admin /var/run/zeltovpn-helper.sock: exit 1, ").size(),
      1u);
}

TEST_F(ControlE2e, ping_in_any_padding_is_answered_and_every_other_line_is_unrecognised) {
  struct Case {
    std::string request;
    const std::string& reply;
  };
  const Case cases[] = {
      {"ping\n", OK},
      {"ping\r\n", OK},
      {"  ping \t\n", OK},
      {"\tping", OK},  // no line feed: the half-close ends the line
      {"\u00A0ping\n", OK},
      {"\u3000ping\u2028\n", OK},
      {"ping\ndown\n", OK},
      {"PING\n", UNKNOWN},
      {"Ping\n", UNKNOWN},
      {"ping now\n", UNKNOWN},
      {"pingx\n", UNKNOWN},
      {"stat\n", UNKNOWN},
      {"\u200Bping\n", UNKNOWN},  // a zero-width space is not white space
      {std::string("ping\0", 5) + "\n", UNKNOWN},
      {"\n", UNKNOWN},
      {"  \t \r\n", UNKNOWN},
      {"", UNKNOWN},
      {"up\n", UNKNOWN},
      {"up \n", UNKNOWN},
      {"up\tx\n", UNKNOWN},
  };
  Sandbox sandbox;
  sandbox.start();
  for (const auto& c : cases) {
    EXPECT_EQ(sandbox.request(c.request), c.reply) << "request: " << testing::PrintToString(c.request);
  }
  // None of them reached down or up, which would have run pkill.
  EXPECT_EQ(sandbox.commands(), std::vector<Command>{CHOWN});
}

TEST_F(ControlE2e, a_line_that_is_not_utf8_gets_no_reply) {
  const std::string requests[] = {"pi\xFFng\n", "ping\xFF", "\xED\xA0\x80ping\n", "ping\xE2\x82\n"};
  Sandbox sandbox;
  sandbox.start();
  for (const auto& request : requests) {
    EXPECT_EQ(sandbox.request(request), "") << testing::PrintToString(request);
  }
  EXPECT_EQ(sandbox.request("ping\n"), OK);
}

TEST_F(ControlE2e, only_the_first_of_two_lines_is_served) {
  Sandbox sandbox;
  sandbox.start();

  EXPECT_EQ(sandbox.request("ping\ndown\n"), OK);
  EXPECT_EQ(sandbox.commands(), std::vector<Command>{CHOWN});

  // The same "down" on a line of its own does run: the check above can see it.
  EXPECT_EQ(sandbox.request("down\n"), OK);
  const auto commands = sandbox.commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[1].program, PKILL_TOOL);
}

TEST_F(ControlE2e, a_client_gone_before_its_reply_does_not_disturb_the_next) {
  Sandbox sandbox;
  sandbox.start();

  // The first client holds the daemon with half a line while the second
  // sends a whole one and leaves: its reply is then written to nobody.
  Client holder = sandbox.connect();
  ASSERT_TRUE(holder.send("pi"));
  {
    Client gone = sandbox.connect();
    ASSERT_TRUE(gone.send("ping\n"));
  }
  ASSERT_TRUE(holder.send("ng\n"));
  EXPECT_EQ(holder.read_all(), OK);

  EXPECT_EQ(sandbox.request("ping\n"), OK);
  EXPECT_EQ(sandbox.wait_exit(0ms), std::nullopt);
}

TEST_F(ControlE2e, a_line_not_complete_within_ten_seconds_is_dropped_and_the_next_client_served) {
  Sandbox sandbox;
  sandbox.start();

  const auto start = Clock::now();
  Client silent = sandbox.connect();
  ASSERT_TRUE(silent.send("pi"));
  Client next = sandbox.connect();
  ASSERT_TRUE(next.send("ping\n"));
  next.shutdown_write();

  EXPECT_EQ(next.read_all(30s), OK);
  EXPECT_GE(Clock::now() - start, 9s) << "the half line was dropped early";
  EXPECT_EQ(silent.read_all(1s), "");
}

// A client that sends one byte at a time never completes its line; every
// byte it sends must not buy it more time than the one read deadline.
TEST_F(ControlE2e, a_line_trickled_byte_by_byte_is_dropped_at_ten_seconds) {
  Sandbox sandbox;
  sandbox.start();
  const int fd = connect_to(sandbox.host(SOCKET));
  ASSERT_GE(fd, 0) << std::strerror(errno);

  const auto start = Clock::now();
  std::string received;
  bool closed = false;
  // Polling for the close with a short bound is also what paces the bytes.
  while (!closed && Clock::now() - start < 40s) {
    if (::send(fd, "p", 1, MSG_NOSIGNAL) != 1) {
      closed = errno == EPIPE || errno == ECONNRESET;
      break;
    }
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 250) != 1) continue;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    closed = n == 0 || (n < 0 && errno == ECONNRESET);
  }
  const auto took = Clock::now() - start;
  ::close(fd);

  EXPECT_TRUE(closed) << "still open after 40 s of trickled bytes";
  EXPECT_EQ(received, "");
  EXPECT_GE(took, 9s) << "dropped before its deadline";
  EXPECT_LT(took, 25s) << "the trickled bytes extended the deadline";
  EXPECT_EQ(sandbox.request("ping\n"), OK);
}

TEST_F(ControlE2e, a_line_over_one_mebibyte_gets_no_reply) {
  constexpr std::size_t MIB = 1 << 20;
  Sandbox sandbox;
  sandbox.start();

  EXPECT_EQ(sandbox.request(std::string(MIB - 4096, ' ') + "ping\n"), OK);
  EXPECT_EQ(sandbox.request(std::string(MIB + 4096, ' ') + "ping\n"), "");
  EXPECT_EQ(sandbox.request(std::string(4 * MIB, 'x')), "");
  EXPECT_EQ(sandbox.request("ping\n"), OK);
}

TEST_F(ControlE2e, children_inherit_only_the_standard_descriptors) {
  Sandbox sandbox;
  // chown is started directly at start-up, pkill through the command runner
  // while a connection is open.
  sandbox.script("chown", "/fakes/inherited-fds $$ > /harness/chown.fds");
  sandbox.script("pkill", "/fakes/inherited-fds $$ > /harness/pkill.fds");
  sandbox.start();

  EXPECT_EQ(sandbox.request("down\n"), OK);
  EXPECT_EQ(read_file(sandbox.host("/harness/chown.fds")), "0\n1\n2\n");
  EXPECT_EQ(read_file(sandbox.host("/harness/pkill.fds")), "0\n1\n2\n");
}

// The lowest descriptor number the process has free: with that as its limit,
// it can open nothing more.
rlim_t lowest_free_descriptor(pid_t pid) {
  std::set<rlim_t> used;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    used.insert(std::stoul(entry.path().filename().string()));
  }
  rlim_t fd = 0;
  while (used.contains(fd)) ++fd;
  return fd;
}

// Whether `pid` is blocked in accept4: its /proc/PID/syscall starts with the
// call's number while it sleeps there.
bool waits_in_accept(pid_t pid) {
  const std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
  return call.starts_with(std::to_string(SYS_accept4) + " ");
}

// The times (seconds) of the failed accepts in a strace -ttt log.
std::vector<double> failed_accepts(const fs::path& log) {
  std::vector<double> times;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("accept") != std::string::npos && line.find("EMFILE") != std::string::npos) {
      times.push_back(std::stod(line));
    }
  }
  return times;
}

TEST_F(ControlE2e, an_accept_that_keeps_failing_is_tried_again_after_a_pause_not_at_once) {
  Sandbox sandbox;
  sandbox.start();
  // It listens before its start-up is over; once it has answered, its
  // descriptors are those it keeps.
  ASSERT_EQ(sandbox.request("ping\n"), OK);
  const pid_t daemon = sandbox.daemon_pid();
  ASSERT_TRUE(eventually([&] { return waits_in_accept(daemon); }, WAIT_LIMIT));
  rlimit original{};
  ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, nullptr, &original), 0);
  rlimit exhausted = original;
  exhausted.rlim_cur = lowest_free_descriptor(daemon);
  ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, &exhausted, nullptr), 0);
  // The idle daemon waits in accept, which took its descriptor before the
  // limit fell: the client it gets is dropped unread, for want of a second
  // descriptor to read it with. Every accept after it fails. The daemon may
  // drop it before the line arrives, and then the send fails: either way no
  // reply comes, which is what counts.
  Client taken = sandbox.connect();
  taken.send("ping\n");
  taken.shutdown_write();
  EXPECT_EQ(taken.read_all(), "");

  const fs::path log = sandbox.host("/harness/accepts.strace");
  const pid_t tracer =
      spawn({"strace", "-qq", "-ttt", "-e", "trace=accept,accept4", "-o", log.string(), "-p", std::to_string(daemon)});
  // The client stays queued while accepts fail, until the limit is raised.
  Client waiting = sandbox.connect();
  ASSERT_TRUE(waiting.send("ping\n"));
  waiting.shutdown_write();
  eventually([&] { return failed_accepts(log).size() >= 5; }, 20s, 20ms);
  ::kill(tracer, SIGINT);
  wait_for_exit(tracer);

  const std::vector<double> times = failed_accepts(log);
  ASSERT_GE(times.size(), 5u) << read_file(log);
  double shortest_gap = 1e9;
  for (std::size_t i = 1; i < times.size(); ++i) shortest_gap = std::min(shortest_gap, times[i] - times[i - 1]);
  EXPECT_GE(shortest_gap, 0.09) << times.size() << " failed accepts";
  // Once descriptors are free again, the waiting client is served.
  ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, &original, nullptr), 0);
  EXPECT_EQ(waiting.read_all(), OK);
}

}  // namespace

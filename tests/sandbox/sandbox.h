// End-to-end harness: the unchanged daemon binary runs inside a bwrap sandbox
// (tests/sandbox/enter.sh) whose macOS paths are per-test host directories and
// whose system tools are recording fakes (tests/fakes/record). A test prepares
// files from outside, talks to the socket from outside and reads back the
// commands the daemon ran. A test reads as its scenario:
//
//   TEST_F(MyE2e, down_restores_dns) {
//     Sandbox sandbox;
//     write_file(sandbox.host("/Library/Application Support/ZeltoVPN/state.json"), "...");
//     sandbox.script("networksetup", "echo 'An asterisk (*) ...'; echo Wi-Fi");
//     sandbox.start();
//     EXPECT_EQ(sandbox.request("down\n"), "{\"ok\":true}\n");
//     EXPECT_EQ(sandbox.commands(), (std::vector<Command>{{"/usr/bin/pkill", {"-f", "wireguard-go"}}, ...}));
//   }
//
// Fakes record before they run their behaviour, so wait_for_commands(k) sees
// the k-th start even when its behaviour blocks; a behaviour can also end the
// daemon itself ("kill -KILL $PPID").
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace harness {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view SOCKET = "/var/run/zeltovpn-helper.sock";
inline constexpr std::string_view TOOLS_DIR = "/Library/Application Support/ZeltoVPN/bin";
// Where the daemon binary is bound inside, as launchd starts it on macOS.
inline constexpr std::string_view DAEMON_IN_SANDBOX = "/Library/PrivilegedHelperTools/zeltovpn-helper";

// How long a harness wait gives an effect that a quiet machine shows in
// milliseconds: CI shares two cores among many processes, and only a test that
// fails waits this long.
inline constexpr std::chrono::milliseconds WAIT_LIMIT = 30s;
// The same for a piece of the daemon's work of many commands (a request's
// reply, a round of work, a recovery): a few dozen fakes, each a handful of
// processes, can take longer than WAIT_LIMIT on a machine loaded ten times
// over, and the daemon itself gives each of its commands up to 30 s.
inline constexpr std::chrono::milliseconds WORK_LIMIT = 120s;

// Asks `condition` again every `interval` until it holds, for at most
// `limit` (it is always asked at least once); whether it came to hold. The
// one way tests wait for an effect: never a fixed sleep. A condition that is
// costly to ask (a ping, say) takes a longer interval.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit, std::chrono::milliseconds interval = 2ms) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

// Whether `program` is found on the test's PATH.
bool on_path(const std::string& program);

// Why end-to-end tests cannot run here (not root, no bwrap), or nothing.
std::optional<std::string> sandbox_unavailable();

// Base fixture of end-to-end tests: skips them where the sandbox cannot run.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = sandbox_unavailable()) GTEST_SKIP() << *reason;
  }
};

// One start of a fake, as the fake saw it.
struct Command {
  std::string program = {};  // the path it was started by
  std::vector<std::string> args = {};
  std::optional<std::string> wg_tun_name_file = {};  // WG_TUN_NAME_FILE when set

  bool operator==(const Command&) const = default;
};
// A Command with how far the daemon's log had come when it started: the
// offset in daemon_stderr(), or nothing for the route monitor, which runs
// beside the daemon, and where there is no log file to tell.
struct Start {
  Command command;
  std::optional<std::size_t> log_at = {};
};

void PrintTo(const Command& command, std::ostream* out);
std::ostream& operator<<(std::ostream& out, const Command& command);

// Where the daemon's standard error goes.
enum class DaemonStderr {
  file,       // a file the test reads back (daemon_stderr)
  closed,     // no descriptor 2 at all
  dev_full,   // /dev/full: every write fails with ENOSPC
  full_pipe,  // a pipe filled to the last byte that nobody ever reads
  log_file,   // /Library/Logs/ZeltoVPN/zeltovpn-helper.log, as launchd opens it
};

struct SandboxOptions {
  std::vector<std::string> missing = {};  // fixed-path tools that must not exist ("chown", ...)
  bool real_wireguard = false;            // Debian's wg and wireguard-go findable on PATH
  std::string path = {};                  // PATH inside; empty for enter.sh's default
  bool tun = false;                       // /dev/net/tun inside
  std::string netns = {};                 // join this network namespace instead of a new one
  // A keeper starts the daemon again whenever it ends, as launchd does with a
  // kept-alive job; what the daemon started (wireguard-go) lives on meanwhile.
  bool kept_alive = false;
  DaemonStderr daemon_stderr = DaemonStderr::file;
};

// A client connection to the daemon's socket, made from outside the sandbox.
// Every wait is bounded so that a stuck daemon fails the test instead of
// hanging it; harness failures throw std::runtime_error.
class Client {
 public:
  explicit Client(const std::filesystem::path& socket);
  Client(Client&& other) noexcept;
  Client& operator=(Client&&) = delete;
  ~Client();

  // Sends all of `bytes`; false when the daemon closed the connection first.
  bool send(std::string_view bytes);
  void shutdown_write();
  // Everything until the daemon closes the connection (a reset counts as a close).
  std::string read_all(std::chrono::milliseconds limit = WORK_LIMIT);
  void close();

 private:
  int fd_ = -1;
};

class Sandbox {
 public:
  explicit Sandbox(SandboxOptions options = {});
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  // Kills whatever still runs in the sandbox and removes the test's directories.
  ~Sandbox();

  // The behaviour of every fake named `tool` ("chown", "route", "wg", ...): a
  // shell snippet sourced after the start was recorded, with the tool's
  // arguments as "$@"; without one the fake succeeds silently.
  void script(std::string_view tool, std::string_view sh);
  // Puts a recording fake named `tool` into one of the bound directories
  // (TOOLS_DIR, /opt/homebrew/bin, /usr/local/bin, /harness/bin).
  void install_fake(std::string_view dir_in_sandbox, std::string_view tool);
  // The host path behind a path inside the sandbox; throws for a path that no
  // per-test directory backs.
  std::filesystem::path host(std::string_view sandbox_path) const;

  // Starts the daemon and waits until it listens on SOCKET (throws if it
  // exits first or takes longer than WAIT_LIMIT).
  void start();
  // Starts the daemon without waiting, for start-up failures.
  void launch();

  struct Outcome {
    int status = 0;  // 128+N after signal N
    std::string out = {};
    std::string err = {};
  };
  // Runs `argv` in a sandbox of its own (own PID and network namespaces) over
  // this test's directories and fakes, to exercise or inspect them.
  Outcome run_inside(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 30s) const;

  Client connect() const;
  // Connects, sends `bytes`, half-closes and reads the whole reply.
  std::string request(std::string_view bytes) const;

  // The fakes' starts so far, in order.
  std::vector<Command> commands() const;
  std::vector<Start> starts() const;
  // Waits until at least `count` starts are recorded; returns them.
  std::vector<Command> wait_for_commands(std::size_t count, std::chrono::milliseconds limit = WAIT_LIMIT) const;

  // `route -n monitor` of the recording fake prints what route_event appends
  // once it has noted its start in /harness/monitors. Waits until `count`
  // monitors have started so; returns how many have.
  std::size_t wait_for_monitors(std::size_t count, std::chrono::milliseconds limit = WAIT_LIMIT) const;
  // One routing message as the macOS monitor prints it, `type_line` being the
  // line that begins with its type ("RTM_ADD: Add Route: ...").
  void route_event(std::string_view type_line) const;

  void kill_daemon(int sig);
  // With SandboxOptions::kept_alive: waits until the keeper has started a new
  // daemon after the last one ended and it listens (throws if not within WAIT_LIMIT).
  void wait_restarted();
  // The daemon's exit status (128+N after signal N), or nothing while it is
  // still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = WAIT_LIMIT);
  std::string daemon_stderr() const;
  // The daemon's PID as the host sees it (its /proc entry), -1 before start().
  pid_t daemon_pid() const { return daemon_pid_; }

 private:
  // Starts enter.sh with this sandbox's options around `command`; its
  // standard error is `err_fd` when given, else the file `err`.
  pid_t enter(const std::vector<std::string>& command, std::string_view out, std::string_view err,
              int err_fd = -1) const;
  // The daemon under bwrap's namespace init (under the keeper when kept
  // alive), or -1 while there is none.
  pid_t current_daemon() const;
  bool listening() const;

  SandboxOptions options_;
  std::filesystem::path dir_;
  pid_t sandbox_pid_ = -1;  // bwrap, outside the namespaces
  pid_t daemon_pid_ = -1;   // the daemon, as the host sees it
  std::optional<int> exit_status_;
  int full_pipe_read_ = -1;  // DaemonStderr::full_pipe: the end that is never read
};

// A named network namespace made for one test ("ip netns add"), removed with
// everything in it when this goes; for SandboxOptions::netns.
class NetworkNamespace {
 public:
  NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;
  ~NetworkNamespace();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Where a host program started by spawn() writes: each stream to a file of
// its own, both to `out`, or (an empty path) to the test's own stream. Its
// input is /dev/null.
struct Streams {
  std::filesystem::path out = {};
  std::filesystem::path err = {};
  bool err_to_out = false;
  int err_fd = -1;  // standard error when not -1
};
// Starts a host program, found on PATH, with only the test's descriptors
// that are not close-on-exec; the caller reaps it (wait_for_exit). Throws
// when it cannot be started.
pid_t spawn(const std::vector<std::string>& argv, const Streams& streams = {});
// Waits for the child `pid` to end: its exit status (128+N after signal N).
int wait_for_exit(pid_t pid);
// Runs a host program (an "ip" command, say) and waits; its exit status.
int run_on_host(const std::vector<std::string>& argv, const Streams& streams = {});

// One Unix socket of a network namespace, as /proc/PID/net/unix lists it.
struct UnixSocket {
  std::string flags;  // "00010000" for a listening socket
  std::string inode;
  std::string path;  // empty for one without a name
};
// The Unix sockets of the network namespace that `pid` is in.
std::vector<UnixSocket> unix_sockets(pid_t pid);

// The whole content of a host file (empty if it cannot be read).
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace harness

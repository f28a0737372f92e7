/*
 * Runs the daemon inside a bubblewrap sandbox and lets a test drive and observe it from the host.
 * The constructor lays out a temporary directory whose parts appear at the daemon's usual paths;
 * start() launches enter.sh through spawn, finds the daemon's pid by walking /proc and waits until
 * its socket listens. From then on requests go through Client, while fakes and the daemon leave
 * their traces in files that are polled here. The pids and the exit status held by Sandbox are
 * shared state: start, wait_exit, wait_restarted and the destructor rely on the sandbox process
 * being reaped just once.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace harness {
namespace fs = std::filesystem;

namespace {

// The kept-alive job: $0 is the daemon; the pause keeps a daemon that cannot
// start from spinning.
constexpr std::string_view KEEPER = "while :; do \"$0\"; sleep 0.1; done";

// Sandbox paths and the per-test directories behind them (the layout enter.sh binds).
constexpr std::pair<std::string_view, std::string_view> BOUND[] = {
    {"/var/run", "var-run"},
    {"/Library/Application Support", "app-support"},
    {"/Library/Logs/ZeltoVPN", "logs"},
    {"/opt/homebrew/bin", "homebrew-bin"},
    {"/usr/local/bin", "local-bin"},
    {"/harness", "harness"},
    {"/etc/resolv.conf", "resolv.conf"},
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

}  // namespace

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

namespace {

// The first child of `pid`, or -1 while it has none.
pid_t first_child(pid_t pid) {
  const auto task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
  std::istringstream children(read_file(task + "/children"));
  pid_t child = -1;
  // The kernel lists the child pids separated by spaces. For an empty list, or a process that is
  // gone, the extraction finds no input and leaves the -1 in place.
  children >> child;
  return child;
}

bool runs_bwrap(pid_t pid) {
  std::error_code ec;
  // The error code form is needed because the process may end between two looks, which then counts
  // as not being bwrap instead of throwing.
  const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return !ec && exe.filename() == "bwrap";
}

// A process killed by SIGKILL (9) gives 137, the way a shell reports it, so it can't be told from
// one that exits with 137 itself.
int wait_status_to_exit(int status) { return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status); }

// Reaps `pid` if it has ended: its exit status (128+N after signal N), or nothing while it runs.
std::optional<int> reap(pid_t pid) {
  int status = 0;
  pid_t done = -1;
  do {
    done = ::waitpid(pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done < 0) fail_errno("waitpid");
  if (done == 0) return std::nullopt;
  return wait_status_to_exit(status);
}

// Waits until `fd` is ready for `events`; false when `deadline` passed first.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so interrupted polls do not extend the wait. The cast drops
    // fractions: with less than a millisecond left the count is 0 and the wait is over.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    // Hang-ups and errors on the descriptor also end the poll with a positive count; the caller's
    // next send or read then reports them.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) fail_errno("poll");
  }
}

}  // namespace

std::optional<std::string> sandbox_unavailable() {
  if (geteuid() != 0) return "end-to-end tests need root (namespaces, overlay mounts)";
  for (const char* program : {"bwrap", "unshare"}) {
    if (!on_path(program)) return std::string(program) + " not found on PATH (apt-get install bubblewrap util-linux)";
  }
  return std::nullopt;
}

std::string read_file(const fs::path& path) {
  // Plain read(2): files under /proc of a process that ends meanwhile fail
  // with ESRCH, which libstdc++'s filebuf would throw out of an iterator.
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened reads as empty. Callers depend on this for files that appear
  // later, such as the command log before the first fake has run, so they cannot tell missing from
  // empty.
  if (fd < 0) return bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open or write leaves the stream in a failed state, so this one check after the flush
  // covers all three steps.
  if (!out.flush()) fail("cannot write " + path.string());
}

std::ostream& operator<<(std::ostream& out, const Command& command) {
  out << '"' << command.program << '"';
  for (const auto& arg : command.args) out << " \"" << arg << '"';
  if (command.wg_tun_name_file) out << " [WG_TUN_NAME_FILE=" << *command.wg_tun_name_file << ']';
  return out;
}

void PrintTo(const Command& command, std::ostream* out) { *out << command; }

pid_t spawn(const std::vector<std::string>& argv, const Streams& streams) {
  // posix_spawnp takes pointers to mutable characters, so the arguments are copied. The pointers
  // stay valid because args is not changed after they are collected.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  const std::string out = streams.out.string(), err = streams.err.string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order they are added. Standard output must
  // therefore be opened before descriptor 2 is made a copy of it, and err_fd, added later, wins
  // over err_to_out. Once adding one action fails, rc keeps that error and the remaining steps are
  // skipped.
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && !out.empty()) {
    rc = posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (rc == 0 && streams.err_to_out) rc = posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The duplicate at 2 does not inherit close-on-exec, so a descriptor opened with O_CLOEXEC still
  // reaches the program as its standard error.
  if (rc == 0 && streams.err_fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions, streams.err_fd, 2);
  if (rc == 0 && !streams.err_to_out && streams.err_fd < 0 && !err.empty()) {
    rc = posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The posix_spawn functions return the error number instead of setting errno, hence rc here and
  // not fail_errno.
  if (rc != 0) fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail_errno("waitpid");
  }
  return wait_status_to_exit(status);
}

int run_on_host(const std::vector<std::string>& argv, const Streams& streams) {
  return wait_for_exit(spawn(argv, streams));
}

std::vector<UnixSocket> unix_sockets(pid_t pid) {
  std::istringstream table(read_file("/proc/" + std::to_string(pid) + "/net/unix"));
  std::vector<UnixSocket> sockets;
  std::string line;
  // The first line holds the column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refcount, protocol, type, state;
    UnixSocket socket;
    // An unbound socket has no path column; the last extraction then fails and leaves the path
    // empty.
    fields >> num >> refcount >> protocol >> socket.flags >> type >> state >> socket.inode >> socket.path;
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

NetworkNamespace::NetworkNamespace() {
  static int count = 0;
  // The process id separates test programs running at the same time, the counter the namespaces
  // within one: process 4321 makes zelto-e2e-4321-1, then zelto-e2e-4321-2.
  name_ = "zelto-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
  if (run_on_host({"ip", "netns", "add", name_}) != 0) fail("ip netns add " + name_ + " failed");
}

NetworkNamespace::~NetworkNamespace() {
  try {
    run_on_host({"ip", "netns", "delete", name_});
  } catch (const std::exception&) {
    // Nothing more to do in a destructor; the namespace outlives the test.
  }
}

// ---- Client ----

Client::Client(const fs::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // The path needs room for its terminating zero. On Linux sun_path has 108 bytes, so 107
  // characters fit and 108 are refused rather than cut short.
  if (path.size() >= sizeof address.sun_path) fail("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail_errno("socket");
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // close may overwrite errno, and the message is to name the reason connect failed. The
    // descriptor is closed by hand because the destructor does not run for an object whose
    // constructor throws.
    const int err = errno;
    ::close(fd_);
    errno = err;
    fail_errno("connect " + path);
  }
}

// The source is left with -1, which close() skips, so the descriptor has one owner and is closed
// once.
Client::Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Client::~Client() { close(); }

void Client::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool Client::send(std::string_view bytes) {
  // One deadline covers the whole message, not each piece of it.
  const auto deadline = Clock::now() + 30s;
  while (!bytes.empty()) {
    if (!wait_ready(fd_, POLLOUT, deadline)) fail("the daemon stopped reading for 30 s");
    // MSG_NOSIGNAL turns a vanished reader into EPIPE, where SIGPIPE would end the test program.
    // MSG_DONTWAIT keeps a full buffer from blocking past the deadline: EAGAIN leads back to
    // wait_ready. The kernel may take part of the bytes, and the loop sends the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // The daemon closed the connection before taking everything. This is an outcome a test may
      // expect, so it is returned, not thrown.
      if (errno == EPIPE || errno == ECONNRESET) return false;
      fail_errno("send");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Client::shutdown_write() {
  if (::shutdown(fd_, SHUT_WR) != 0 && errno != ENOTCONN) fail_errno("shutdown");
}

std::string Client::read_all(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string bytes;
  char buffer[8192];
  for (;;) {
    if (!wait_ready(fd_, POLLIN, deadline)) {
      fail("the daemon did not close the connection within " + std::to_string(limit.count()) +
           " ms; received so far: " + bytes);
    }
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    // A reset counts as the end of the reply, like a normal close. A daemon killed in mid-request
    // thus yields whatever had arrived, often nothing, which crash_at takes as proof of the kill.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("read");
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// ---- Sandbox ----

Sandbox::Sandbox(SandboxOptions options) : options_(std::move(options)) {
  char pattern[] = "/tmp/zelto-e2e-XXXXXX";
  if (mkdtemp(pattern) == nullptr) fail_errno("mkdtemp");
  dir_ = pattern;
  for (const auto& [inside, outside] : BOUND) {
    // resolv.conf is bound as a file; it is created empty below.
    if (outside != "resolv.conf") fs::create_directories(dir_ / outside);
  }
  fs::create_directories(dir_ / "harness/bin");
  fs::create_directories(dir_ / "harness/behaviour");
  write_file(dir_ / "resolv.conf", "");
}

Sandbox::~Sandbox() {
  // Under ThreadSanitizer (scripts/test-sanitizers.sh --tsan-tests) a report
  // goes to the daemon's standard error, which its cleared environment
  // cannot turn into an exit: the test that met it fails here.
  if (const std::string err = daemon_stderr(); err.find("WARNING: ThreadSanitizer:") != std::string::npos) {
    ADD_FAILURE() << "ThreadSanitizer reported on the daemon:\n" << err.substr(err.find("WARNING: ThreadSanitizer:"), 8192);
  }
  // With an exit status recorded, the process has been reaped and its pid may belong to another
  // one, so it must not be signalled.
  if (sandbox_pid_ > 0 && !exit_status_) {
    // bwrap's namespace init dies with it (--die-with-parent), and with the
    // init every process of the sandbox's PID namespace.
    ::kill(sandbox_pid_, SIGKILL);
    int status = 0;
    while (::waitpid(sandbox_pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The daemon is not a child of this process and cannot be waited for; signal 0 merely probes
  // whether it still exists. The wait lets it disappear before its directory is removed.
  if (daemon_pid_ > 0) eventually([&] { return ::kill(daemon_pid_, 0) != 0; }, 5s);
  // Held open until the daemon is gone: with no reader left, a write to the full pipe would fail
  // with EPIPE instead of blocking.
  if (full_pipe_read_ >= 0) ::close(full_pipe_read_);
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

fs::path Sandbox::host(std::string_view sandbox_path) const {
  for (const auto& [inside, outside] : BOUND) {
    if (sandbox_path == inside) return dir_ / outside;
    // The prefix has to end at a path separator: "/harness/count" maps to harness/count in the
    // test's directory, while "/harness2" matches nothing and fails.
    if (sandbox_path.starts_with(inside) && sandbox_path.substr(inside.size()).starts_with('/')) {
      return dir_ / outside / sandbox_path.substr(inside.size() + 1);
    }
  }
  fail("no per-test directory behind " + std::string(sandbox_path));
}

void Sandbox::script(std::string_view tool, std::string_view sh) { write_file(dir_ / "harness/behaviour" / tool, sh); }

void Sandbox::install_fake(std::string_view dir_in_sandbox, std::string_view tool) {
  const fs::path dir = host(dir_in_sandbox);
  fs::create_directories(dir);
  const fs::path target = dir / tool;
  fs::copy_file(fs::path(ZELTO_FAKES_DIR) / "record", target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms(0755));
}

pid_t Sandbox::enter(const std::vector<std::string>& command, std::string_view out, std::string_view err,
                     int err_fd) const {
  std::vector<std::string> args = {"/bin/bash", ZELTO_ENTER_SH, "--dir", dir_.string()};
  for (const auto& tool : options_.missing) args.insert(args.end(), {"--missing", tool});
  if (options_.real_wireguard) args.emplace_back("--real-wireguard");
  if (!options_.path.empty()) args.insert(args.end(), {"--path", options_.path});
  if (options_.tun) args.emplace_back("--tun");
  if (!options_.netns.empty()) args.insert(args.end(), {"--netns", options_.netns});
  // The options end at "--"; what follows is the command to run inside.
  args.insert(args.end(), {"--ro-bind", ZELTO_DAEMON, std::string(DAEMON_IN_SANDBOX), "--"});
  args.insert(args.end(), command.begin(), command.end());
  // An empty name must stay an empty path, which spawn takes as no redirection. Joined to dir_ it
  // would name the directory itself, and opening that for writing fails.
  return spawn(args, {.out = dir_ / out, .err = err.empty() ? fs::path() : dir_ / err, .err_fd = err_fd});
}

namespace {

// A pipe whose buffer holds no further byte, its write end blocking again as
// a writer that shares it would find it: {read end, write end}.
std::pair<int, int> full_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail_errno("pipe2");
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string chunk(4096, 'f');
  // A write of up to PIPE_BUF bytes to a non-blocking pipe is taken whole or refused, so a refused
  // 4096 bytes may still leave a smaller gap. Halving the size down to 1 fills the gap to the last
  // byte.
  for (std::size_t size = chunk.size(); size > 0; size /= 2) {
    while (::write(fds[1], chunk.data(), size) > 0) {
    }
  }
  ::fcntl(fds[1], F_SETFL, 0);
  return {fds[0], fds[1]};
}

}  // namespace

void Sandbox::launch() {
  if (sandbox_pid_ > 0) fail("the daemon was already started");
  const std::string daemon(DAEMON_IN_SANDBOX);
  std::vector<std::string> command = {daemon};
  if (options_.kept_alive) command = {"/bin/sh", "-c", std::string(KEEPER), daemon};
  // exec replaces the shell by the daemon under the same pid, so that current_daemon, which takes
  // the init's first child, finds the daemon and not a shell.
  if (options_.daemon_stderr == DaemonStderr::closed) command = {"/bin/sh", "-c", "exec \"$0\" 2>&-", daemon};
  if (options_.daemon_stderr == DaemonStderr::dev_full) command = {"/bin/sh", "-c", "exec \"$0\" 2>/dev/full", daemon};
  if (options_.daemon_stderr == DaemonStderr::log_file) {
    // As launchd does with StandardErrorPath: appended to, created if missing.
    command = {"/bin/sh", "-c", "exec \"$0\" 2>>/Library/Logs/ZeltoVPN/zeltovpn-helper.log", daemon};
  }
  if (options_.daemon_stderr == DaemonStderr::full_pipe) {
    const auto [read_end, write_end] = full_pipe();
    // Stored before enter, which may throw, so that the destructor closes the read end in that
    // case too.
    full_pipe_read_ = read_end;
    sandbox_pid_ = enter(command, "daemon.stdout", "", write_end);
    ::close(write_end);
    return;
  }
  sandbox_pid_ = enter(command, "daemon.stdout", "daemon.stderr");
}

Sandbox::Outcome Sandbox::run_inside(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const {
  const pid_t pid = enter(argv, "inside.stdout", "inside.stderr");
  std::optional<int> status;
  // reap can succeed just once for a pid, so its result is kept in status by the same expression
  // that tests it.
  if (!eventually([&] { return (status = reap(pid)).has_value(); }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    fail("the command in the sandbox did not end within " + std::to_string(limit.count()) + " ms");
  }
  return {*status, read_file(dir_ / "inside.stdout"), read_file(dir_ / "inside.stderr")};
}

pid_t Sandbox::current_daemon() const {
  // enter.sh execs into bwrap, whose namespace init forks the daemon (or the keeper).
  if (!runs_bwrap(sandbox_pid_)) return -1;
  const pid_t init = first_child(sandbox_pid_);
  const pid_t child = init > 0 ? first_child(init) : -1;
  if (!options_.kept_alive || child <= 0) return child;
  // Between two daemons the keeper's child is its pause.
  const pid_t daemon = first_child(child);
  // The name check also rejects the keeper's fresh child that has not yet executed the daemon and
  // still carries the shell's name. The kernel keeps 15 characters of a program name, which
  // "zeltovpn-helper" fills exactly; a longer name would appear cut off and never match.
  const bool is_daemon = daemon > 0 && read_file("/proc/" + std::to_string(daemon) + "/comm") == "zeltovpn-helper\n";
  return is_daemon ? daemon : -1;
}

bool Sandbox::listening() const {
  // The daemon's network namespace lists its Unix sockets; a listening one
  // carries the accept-connections flag. Looking there avoids a probe connection.
  const auto sockets = unix_sockets(daemon_pid_);
  // The table shows the path as the daemon bound it, so the comparison uses SOCKET, not its host
  // path. For a process that is gone the table reads as empty and the answer is false.
  return std::any_of(sockets.begin(), sockets.end(),
                     [](const UnixSocket& socket) { return socket.path == SOCKET && socket.flags == "00010000"; });
}

void Sandbox::start() {
  launch();
  const bool listens = eventually(
      [&] {
        // Looked up before the exit check, so that the message can tell a daemon that ended from a
        // sandbox that never got as far as running one.
        if (daemon_pid_ <= 0) daemon_pid_ = current_daemon();
        // Tests whether there is an exit status, not its value: ending with 0 is a failed start
        // too. Checking on each pass reports a crash at once instead of after WAIT_LIMIT.
        if (wait_exit(0ms)) {
          fail(std::string(daemon_pid_ > 0 ? "the daemon exited" : "the sandbox ended") +
               " at start-up; stderr: " + daemon_stderr());
        }
        return daemon_pid_ > 0 && listening();
      },
      WAIT_LIMIT);
  if (!listens) {
    fail(std::string(daemon_pid_ > 0 ? "the daemon did not listen" : "the daemon did not start") + " within " +
         std::to_string(WAIT_LIMIT.count()) + " ms; stderr: " + daemon_stderr());
  }
  // The start-up check runs while the daemon already serves: a test begins
  // once it is over, where its log can tell.
  if (daemon_stderr().find(" starting\n") != std::string::npos) {
    eventually([&] { return daemon_stderr().find(" info start-up check: finished\n") != std::string::npos; }, WAIT_LIMIT,
               5ms);
  }
}

Client Sandbox::connect() const { return Client(host(SOCKET)); }

std::string Sandbox::request(std::string_view bytes) const {
  Client client = connect();
  // The result is ignored on purpose: a daemon may stop reading early and still have sent an
  // answer, which read_all picks up. Closing the write side then marks the end of the request.
  // Without a listening socket, connect throws, which serving_again relies on.
  client.send(bytes);
  client.shutdown_write();
  return client.read_all();
}

namespace {

// The records of a command log, or nothing when the last one is cut off.
std::optional<std::vector<Start>> parse_starts(const std::string& log) {
  std::vector<std::string> fields;
  for (std::size_t start = 0; start < log.size();) {
    const std::size_t end = log.find('\0', start);
    if (end == std::string::npos) return std::nullopt;
    fields.push_back(log.substr(start, end - start));
    start = end + 1;
  }
  std::vector<Start> starts;
  for (std::size_t i = 0; i < fields.size();) {
    const std::size_t count = std::stoul(fields[i]);
    if (i + 4 + count > fields.size()) return std::nullopt;
    Start start{Command{fields[i + 1],
                        {fields.begin() + static_cast<std::ptrdiff_t>(i + 2),
                         fields.begin() + static_cast<std::ptrdiff_t>(i + 2 + count)}}};
    constexpr std::string_view var = "WG_TUN_NAME_FILE=";
    // A field without the prefix leaves the value unset, whereas the prefix with nothing after it
    // gives an empty string.
    if (const std::string& env = fields[i + 2 + count]; env.starts_with(var)) {
      start.command.wg_tun_name_file = env.substr(var.size());
    }
    constexpr std::string_view log_at = "LOG_AT=";
    if (const std::string& at = fields[i + 3 + count]; at.starts_with(log_at)) {
      start.log_at = std::stoull(at.substr(log_at.size()));
    }
    starts.push_back(std::move(start));
    i += 4 + count;
  }
  return starts;
}

}  // namespace

std::vector<Start> Sandbox::starts() const {
  // A fake may be appending its record right now, and a reader can see the
  // first part of an append before the rest; a record stays cut off only
  // when its fake was killed in the middle of it.
  std::optional<std::vector<Start>> starts;
  const auto whole = [&] { return (starts = parse_starts(read_file(dir_ / "harness/commands"))).has_value(); };
  if (!eventually(whole, 10s)) fail("a command record is cut off");
  return *starts;
}

std::vector<Command> Sandbox::commands() const {
  std::vector<Command> commands;
  for (Start& start : starts()) commands.push_back(std::move(start.command));
  return commands;
}

std::vector<Command> Sandbox::wait_for_commands(std::size_t count, std::chrono::milliseconds limit) const {
  std::vector<Command> recorded;
  // Every pass reads the log anew and keeps the result, so the failure message has the last count
  // seen. The returned list may hold more than `count` commands.
  if (!eventually([&] { return (recorded = commands()).size() >= count; }, limit)) {
    fail("only " + std::to_string(recorded.size()) + " of " + std::to_string(count) + " commands ran");
  }
  return recorded;
}

std::size_t Sandbox::wait_for_monitors(std::size_t count, std::chrono::milliseconds limit) const {
  std::size_t lines = 0;
  const auto started = [&] {
    const std::string monitors = read_file(dir_ / "harness/monitors");
    // Counting line ends leaves out a line that is still being written.
    lines = static_cast<std::size_t>(std::count(monitors.begin(), monitors.end(), '\n'));
    return lines >= count;
  };
  if (!eventually(started, limit)) {
    fail("only " + std::to_string(lines) + " of " + std::to_string(count) + " route monitors started");
  }
  return lines;
}

void Sandbox::route_event(std::string_view type_line) const {
  // Opened for appending, so events from earlier calls stay in the file.
  std::ofstream events(dir_ / "harness/route-events", std::ios::app | std::ios::binary);
  events << "\ngot message of size 172 on Tue Dec 15 10:00:00 2026\n"
         << type_line << "\nlocks:  inits: \nsockaddrs: <DST,GATEWAY,NETMASK>\n default 192.0.2.1 default\n";
  if (!events.flush()) fail("cannot append to route-events");
}

void Sandbox::kill_daemon(int sig) {
  if (daemon_pid_ <= 0) fail("the daemon was not started");
  // Signals the daemon alone; a keeper lives on to start the next one. daemon_pid_ keeps the old
  // pid, which wait_restarted needs to recognise the new daemon.
  if (::kill(daemon_pid_, sig) != 0) fail_errno("kill");
}

void Sandbox::wait_restarted() {
  if (!options_.kept_alive) fail("only a kept-alive daemon is started again");
  const pid_t previous = daemon_pid_;
  const bool listens = eventually(
      [&] {
        // Updated before the return below, because listening() looks at the sockets of
        // daemon_pid_. If a new daemon dies before it listens, a later pass takes up its
        // successor.
        if (const pid_t daemon = current_daemon(); daemon > 0 && daemon != previous) daemon_pid_ = daemon;
        if (wait_exit(0ms)) fail("the sandbox ended; stderr: " + daemon_stderr());
        return daemon_pid_ != previous && listening();
      },
      WAIT_LIMIT);
  if (!listens) {
    fail("no new daemon listened within " + std::to_string(WAIT_LIMIT.count()) + " ms; stderr: " + daemon_stderr());
  }
}

std::optional<int> Sandbox::wait_exit(std::chrono::milliseconds limit) {
  // A recorded status is returned again, since a second waitpid on a reaped pid would fail. The
  // result is empty while the sandbox runs or when it was not launched.
  if (exit_status_ || sandbox_pid_ <= 0) return exit_status_;
  eventually([&] { return (exit_status_ = reap(sandbox_pid_)).has_value(); }, limit);
  return exit_status_;
}

std::string Sandbox::daemon_stderr() const { return read_file(dir_ / "daemon.stderr"); }

}  // namespace harness

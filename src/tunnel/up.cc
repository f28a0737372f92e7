#include "tunnel/up.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "exec/fd.h"
#include "exec/run.h"
#include "netsettings/dns.h"
#include "netsettings/routes.h"
#include "netsettings/state.h"
#include "paths.h"
#include "tunnel/conf.h"
#include "tunnel/down.h"

extern char** environ;

namespace zelto {
namespace {

constexpr std::uint32_t DEFAULT_MTU = 1280;
constexpr std::string_view TUN_NAME_VARIABLE = "WG_TUN_NAME_FILE=";

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` and every missing parent; a directory already there is fine.
Status create_dirs(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return Ok{};
  int err = errno;
  const auto slash = path.rfind('/');
  if (err == ENOENT && slash != std::string::npos && slash > 0) {
    Status parent = create_dirs(path.substr(0, slash));
    if (!parent.ok()) return parent;
    if (::mkdir(path.c_str(), 0777) == 0) return Ok{};
    err = errno;
  }
  if (is_directory(path)) return Ok{};
  return Error{os_error(err)};
}

// The private key must never be readable by others, also when a file of that
// name is already there: the mode is set before the old content goes and
// before any new byte is written, and a symbolic link is not followed.
Status write_conf_file(std::string_view content) {
  const UniqueFd fd = open_cloexec(std::string(CONF_FILE).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
  const bool ok = fd.valid() && retry_eintr([&] { return ::fchmod(fd.get(), 0600); }) == 0 &&
                  retry_eintr([&] { return ::ftruncate(fd.get(), 0); }) == 0 &&
                  write_all(fd.get(), content);
  if (!ok) return Error{"конфиг: " + os_error(errno)};
  return Ok{};
}

// The daemon's own environment with WG_TUN_NAME_FILE naming TUN_NAME_FILE.
std::vector<std::string> wireguard_go_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(TUN_NAME_VARIABLE)) env.emplace_back(*entry);
  }
  env.push_back(std::string(TUN_NAME_VARIABLE) + std::string(TUN_NAME_FILE));
  return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// wireguard-go creates the interface, leaves a process serving it and exits;
// it shares the daemon's standard streams and nothing is captured.
Status start_wireguard_go() {
  std::vector<std::string> argv_texts{tool("wireguard-go"), "utun"};
  std::vector<std::string> env_texts = wireguard_go_environment();
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<char*> envp = pointers_to(env_texts);

  posix_spawnattr_t attr;
  int rc = posix_spawnattr_init(&attr);
  if (rc != 0) return Error{"wireguard-go: " + os_error(rc)};
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);  // the daemon ignores it; the child must not
  rc = posix_spawnattr_setsigdefault(&attr, &default_signals);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error{"wireguard-go: " + os_error(rc)};

  int wait_status = 0;
  if (retry_eintr([&] { return ::waitpid(pid, &wait_status, 0); }) < 0) {
    return Error{"wireguard-go: " + os_error(errno)};
  }
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
    return Error{"wireguard-go не смог создать интерфейс"};
  }
  return Ok{};
}

// IPv4 failures stop the bring-up; IPv6 ones are passed over.
Status assign_addresses(const std::string& interface, const std::vector<std::string>& addresses) {
  for (const std::string& address : addresses) {
    const std::string before_slash = address.substr(0, address.find('/'));
    if (before_slash.find(':') != std::string::npos) {
      (void)run("/sbin/ifconfig", {interface, "inet6", "add", address});
      continue;
    }
    const RunResult result = run("/sbin/ifconfig", {interface, "inet", address, before_slash, "alias"});
    if (!result.ok()) return Error{result.error()};
  }
  return Ok{};
}

// Everything up to the addresses can fail; nothing after them does.
Result<std::string> start_interface(const Conf& conf) {
  (void)::unlink(std::string(TUN_NAME_FILE).c_str());
  if (Status started = start_wireguard_go(); !started.ok()) return Error{started.error()};
  const Result<std::string> name_file = read_text_file(std::string(TUN_NAME_FILE));
  if (!name_file.ok()) return Error{"имя интерфейса: " + name_file.error()};
  std::string interface(trim(name_file.value()));
  const RunResult setconf = run(tool("wg"), {"setconf", interface, std::string(CONF_FILE)});
  if (!setconf.ok()) return Error{setconf.error()};
  if (Status assigned = assign_addresses(interface, conf.addresses); !assigned.ok()) {
    return Error{assigned.error()};
  }
  return interface;
}

}  // namespace

Status up(std::string_view request_text) {
  const std::string text = unescape_request(request_text);
  (void)down();
  if (Status dir = create_dirs(std::string(STATE_DIR)); !dir.ok()) return Error{"каталог: " + dir.error()};
  (void)::chmod(std::string(STATE_DIR).c_str(), 0755);

  const Conf conf = parse_conf(text);
  if (conf.addresses.empty()) return Error{"в конфигурации нет адреса"};
  if (Status written = write_conf_file(conf_file_content(conf)); !written.ok()) return written;

  const Result<std::string> interface = start_interface(conf);
  if (!interface.ok()) return Error{interface.error()};
  const std::string& name = interface.value();
  (void)run("/sbin/ifconfig", {name, "mtu", std::to_string(conf.mtu.value_or(DEFAULT_MTU)), "up"});

  // Recorded before the first route, and again before each service's DNS
  // changes, so that a daemon killed from here on leaves what "down" needs.
  SavedState state{name, conf.endpoint_host.value_or(""), {}};
  save_state(state);
  add_routes(name, conf.endpoint_host);
  if (!conf.dns.empty()) set_dns(conf.dns, state);
  save_state(state);
  return Ok{};
}

}  // namespace zelto

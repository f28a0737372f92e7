/*
 * Builds the requests, replies and commands that tests compare with, sets up fake macOS tools in a
 * sandbox, and reads back what the daemon ran, logged and left behind. The fakes keep their state
 * in files under /harness, so setting up a host means writing those files and checking it means
 * reading them again. Recorded commands are narrowed by program, by an earlier snapshot, or by a
 * round of work. A round is found by its marks in the daemon's log, and the byte offsets of those
 * marks are matched with the log position stored with a command's start.
 */
#include "host.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace harness {
namespace fs = std::filesystem;

// `text` goes in unescaped, so it has to be given as the reply carries it.
std::string error_reply(const std::string& text) { return "{\"ok\":false,\"error\":\"" + text + "\"}\n"; }

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string up_request(const std::string& conf) {
  std::string line = "up ";
  // A request is one line, so a line feed in the configuration is sent as two characters, a
  // backslash and an "n". Other characters pass unchanged, and the one real line feed ends the
  // request.
  for (char c : conf) line += c == '\n' ? std::string("\\n") : std::string(1, c);
  return line + "\n";
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps the permission bits with set-user-ID, set-group-ID and sticky:
  // 0100600 becomes 0600. Any failure of lstat, not just an absent path, has already given 0.
  return static_cast<unsigned>(st.st_mode & 07777);
}

Command route(Args args) { return {ROUTE_TOOL, std::move(args)}; }
Command ifconfig(Args args) { return {IFCONFIG_TOOL, std::move(args)}; }
Command networksetup(Args args) { return {NETWORKSETUP_TOOL, std::move(args)}; }
Command netstat(Args args) { return {NETSTAT_TOOL, std::move(args)}; }
Command setconf(const std::string& interface) { return {HOMEBREW_WG, {"setconf", interface, CONF_FILE}}; }
Command show_endpoints(const std::string& interface) { return {HOMEBREW_WG, {"show", interface, "endpoints"}}; }

Command endpoint_route_query(const std::string& endpoint) {
  // A colon marks an IPv6 address, so `endpoint` must come without a port.
  if (endpoint.find(':') != std::string::npos) return route({"-n", "get", "-inet6", "-host", endpoint});
  return route({"-n", "get", "-host", endpoint});
}

Commands bound_route_deletes(const std::vector<std::string>& prefixes, const std::string& interface) {
  Commands deletes;
  for (const std::string& prefix : prefixes) {
    Args args{"-nq", "delete"};
    // "-inet6" has to stand before "-net", since commands are compared argument by argument:
    // "::/1" gives "-nq delete -inet6 -net ::/1 -interface utun7".
    if (prefix.find(':') != std::string::npos) args.emplace_back("-inet6");
    args.insert(args.end(), {"-net", prefix, "-interface", interface});
    deletes.push_back(route(std::move(args)));
  }
  return deletes;
}

// The left operand is taken by value and extended, so both lists of the caller stay as they were.
Commands operator+(Commands a, const Commands& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Commands only(const Commands& commands, const std::string& program) {
  Commands out;
  std::copy_if(commands.begin(), commands.end(), std::back_inserter(out),
               [&](const Command& command) { return command.program == program; });
  return out;
}

Commands since(const Sandbox& sandbox, const Commands& before) {
  const Commands all = sandbox.commands();
  // Goes by count, not by content: with 5 commands before and 8 now, the last 3 are returned.
  // `before` must therefore be an earlier snapshot of the same sandbox. The minimum keeps the
  // iterator in range and gives an empty list if it is the longer one.
  return Commands(all.begin() + static_cast<std::ptrdiff_t>(std::min(before.size(), all.size())), all.end());
}

Commands requested(const Sandbox& sandbox) {
  Commands commands = sandbox.commands();
  // Just a chown in first place is removed; one that ran later stays visible to the test.
  if (!commands.empty() && commands.front().program == CHOWN_TOOL) commands.erase(commands.begin());
  return commands;
}

// A multiset ignores the order but keeps the count, so a restore that ran twice does not equal one
// that ran once.
std::multiset<std::string> restores_of(const Commands& commands) {
  std::multiset<std::string> restores;
  for (const Command& command : commands) {
    const bool search = command.args.size() >= 2 && command.args[0] == "-setsearchdomains";
    // The size is tested before args[0] is read. A restore needs at least the option and the
    // service.
    if (command.program != NETWORKSETUP_TOOL || command.args.size() < 2 ||
        (command.args[0] != "-setdnsservers" && !search)) {
      std::ostringstream other;
      other << "not a restore: " << command;
      restores.insert(other.str());
      continue;
    }
    std::string restore = (search ? "search " : "") + command.args[1];
    for (std::size_t i = 2; i < command.args.size(); ++i) restore += "|" + command.args[i];
    restores.insert(restore);
  }
  return restores;
}

std::size_t processes_running(const Sandbox& sandbox, std::string_view text) {
  const auto ns_of = [](const fs::path& proc) {
    std::error_code ec;
    // The link names the process's PID namespace. With the error code, a process that has gone or
    // may not be read gives an empty string instead of an exception.
    return fs::read_symlink(proc / "ns/pid", ec).string();
  };
  const std::string daemon_ns = ns_of("/proc/" + std::to_string(sandbox.daemon_pid()));
  // A daemon that is gone names no namespace, and a process that ends
  // meanwhile names none either: they must not match.
  if (daemon_ns.empty()) return 0;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Entries of /proc with a name of digits are processes; the others are skipped before their
    // namespace is looked up.
    if (name.find_first_not_of("0123456789") != std::string::npos || ns_of(entry.path()) != daemon_ns) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    // The kernel parts the arguments with NUL bytes. Turning them into spaces lets `text` span
    // several arguments.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) ++count;
  }
  return count;
}

std::vector<std::string> lines_in(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // An empty line in the middle is kept, while a final line feed adds none: "a\n\nb\n" gives "a",
  // "" and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

namespace {

// In the form a "d" stands for any digit and other characters for themselves. It checks the shape,
// not the values, so a month 99 would pass. The form is 25 characters long, the number that the
// callers cut off a line; change both together.
bool has_log_timestamp(std::string_view line) {
  constexpr std::string_view form = "dddd-dd-ddTdd:dd:dd.dddZ ";
  if (line.size() < form.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const bool ok = form[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == form[i];
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> log_events(const Sandbox& sandbox) {
  std::vector<std::string> events;
  for (const std::string& line : lines_in(sandbox.daemon_stderr())) {
    // The cut is in range because a line that passed the check has at least 25 characters.
    if (has_log_timestamp(line)) events.push_back(line.substr(25));
  }
  return events;
}

std::vector<std::string> events_starting(const Sandbox& sandbox, std::string_view prefix) {
  std::vector<std::string> events = log_events(sandbox);
  std::erase_if(events, [&](const std::string& event) { return !event.starts_with(prefix); });
  return events;
}

namespace {

// Where a round's commands were started in the daemon's log: from the end of
// its "started" line to the start of the line that ended it, which is its
// "finished" line unless its daemon was killed in it (the next "started" of
// the kind, logged by the next daemon, then ends it).
struct RoundSpan {
  // Byte offsets into the whole log. The span is half-open for text: `from` is the first byte
  // after the "started" line and `to` the first byte of the line that ended the round.
  std::size_t from = 0;
  std::optional<std::size_t> to = {};  // none while the round runs
  // Stays false for a round that a later "started" closed, which is how finished_round tells a
  // killed daemon from a completed round.
  bool finished = false;
};

std::vector<RoundSpan> rounds_in(const std::string& log, std::string_view kind) {
  const std::string started = "info " + std::string(kind) + ": started";
  const std::string finished = "info " + std::string(kind) + ": finished";
  std::vector<RoundSpan> rounds;
  // A last line without its line feed is still being written.
  for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    // A view into `log`, made without a copy; it is used just within this pass.
    const std::string_view line(log.data() + at, end - at);
    if (!has_log_timestamp(line)) continue;
    const std::string_view event = line.substr(25);
    // At most the last round can be open, because a new one closes it first. The test for an empty
    // list must come before back().
    const bool running = !rounds.empty() && !rounds.back().to;
    if (event == started) {
      // A second "started" while a round is open ends that round at the start of this line and
      // leaves `finished` false.
      if (running) rounds.back().to = at;
      rounds.push_back({.from = end + 1});
    } else if (event == finished && running) {
      // A "finished" with no open round is ignored, so this always closes the latest one.
      rounds.back().to = at;
      rounds.back().finished = true;
    }
  }
  return rounds;
}

}  // namespace

std::size_t rounds_started(const Sandbox& sandbox, std::string_view kind) {
  return rounds_in(sandbox.daemon_stderr(), kind).size();
}

namespace {

// Waits until the n-th round of `kind` has finished; where it is in the log.
RoundSpan finished_round(const Sandbox& sandbox, std::string_view kind, std::size_t n) {
  const std::string which = "round " + std::to_string(n) + " of " + std::string(kind);
  std::optional<RoundSpan> round;
  const auto ended = [&] {
    const std::vector<RoundSpan> rounds = rounds_in(sandbox.daemon_stderr(), kind);
    // The size is checked before the index, and n must be at least 1. The round is copied out as
    // soon as it has an end, so later rounds in the log do not affect the result.
    if (rounds.size() >= n && rounds[n - 1].to) round = rounds[n - 1];
    return round.has_value();
  };
  // A round cut off by a killed daemon gets its end from the next round of the kind. If none
  // starts, the wait runs out and this throws, with the log as it is then.
  if (!eventually(ended, WORK_LIMIT, 10ms)) {
    throw std::runtime_error(which + " did not finish within " + std::to_string(WORK_LIMIT.count()) +
                             " ms; the daemon's log:\n" + sandbox.daemon_stderr());
  }
  if (!round->finished) throw std::runtime_error(which + ": its daemon ended in the middle of it");
  return *round;
}

}  // namespace

Commands commands_of_round(const Sandbox& sandbox, std::string_view kind, std::size_t n) {
  const RoundSpan round = finished_round(sandbox, kind, n);
  Commands commands;
  for (const Start& start : sandbox.starts()) {
    // Both bounds are inclusive: a command may start when nothing has been logged since the
    // "started" line, or just before "finished" is written. A start without a log position belongs
    // to no round and is skipped.
    if (start.log_at && *start.log_at >= round.from && *start.log_at <= *round.to) commands.push_back(start.command);
  }
  return commands;
}

std::vector<std::string> events_of_round(const Sandbox& sandbox, std::string_view kind, std::size_t n) {
  const RoundSpan round = finished_round(sandbox, kind, n);
  std::vector<std::string> events;
  // The log is read again here, so the offsets rely on its earlier part staying the same. The
  // slice holds neither mark.
  for (const std::string& line : lines_in(sandbox.daemon_stderr().substr(round.from, *round.to - round.from))) {
    if (has_log_timestamp(line)) events.push_back(line.substr(25));
  }
  return events;
}

std::string dns_store(const std::string& service) {
  std::string name = service;
  // A slash would name a subdirectory: "USB 10/100 LAN" is kept in "/harness/dns/USB 10_100 LAN".
  std::replace(name.begin(), name.end(), '/', '_');
  return "/harness/dns/" + name;
}

namespace {
// The file in which the networksetup store keeps the search domains of `service`.
std::string search_store(const std::string& service) {
  std::string name = service;
  std::replace(name.begin(), name.end(), '/', '_');
  return "/harness/search/" + name;
}

}  // namespace

void set_services(Sandbox& sandbox, const std::vector<Service>& services) {
  fs::create_directories(sandbox.host("/harness/dns"));
  std::string listing;
  for (const Service& service : services) {
    listing += (service.disabled ? "*" : "") + service.name + "\n";
    // Not overwriting lets a test change the list of services while a tunnel is up without undoing
    // the servers that the daemon has set.
    if (!fs::exists(sandbox.host(dns_store(service.name)))) {
      write_file(sandbox.host(dns_store(service.name)), service.servers);
    }
    // A service without search domains gets no file, and the directory is made when the first one
    // needs it.
    if (!service.search.empty() && !fs::exists(sandbox.host(search_store(service.name)))) {
      fs::create_directories(sandbox.host("/harness/search"));
      write_file(sandbox.host(search_store(service.name)), service.search);
    }
  }
  // The listing is replaced as a whole: a service left out disappears from it, but its store files
  // remain.
  write_file(sandbox.host("/harness/services"), listing);
}

std::map<std::string, std::string> host_dns(const Sandbox& sandbox, const std::vector<Service>& services) {
  std::map<std::string, std::string> dns;
  for (const Service& service : services) dns[service.name] = read_file(sandbox.host(dns_store(service.name)));
  return dns;
}

std::map<std::string, std::string> host_search(const Sandbox& sandbox, const std::vector<Service>& services) {
  std::map<std::string, std::string> search;
  for (const Service& service : services) search[service.name] = read_file(sandbox.host(search_store(service.name)));
  return search;
}

std::map<std::string, std::string> search_of(const std::vector<Service>& services) {
  std::map<std::string, std::string> search;
  for (const Service& service : services) search[service.name] = service.search;
  return search;
}

std::map<std::string, std::string> dns_of(const std::vector<Service>& services) {
  std::map<std::string, std::string> dns;
  for (const Service& service : services) dns[service.name] = service.servers;
  return dns;
}

namespace {

// The behaviours of fake_a_mac's tools.
std::map<std::string, std::string> mac_scripts() {
  return {{"wireguard-go", WIREGUARD_GO_UTUN7},
          {"route", ROUTE_TABLE},
          {"netstat", NETSTAT_TABLE},
          {"networksetup", NETWORKSETUP_STORE},
          {"ifconfig", IFCONFIG_ADDRESSES}};
}

}  // namespace

void fake_a_mac(Sandbox& sandbox, const std::vector<Service>& services) {
  sandbox.install_fake(HOMEBREW_BIN, "wireguard-go");
  sandbox.install_fake(HOMEBREW_BIN, "wg");
  // A later script() for the same tool takes the place of the one set here, so a test makes its
  // own changes after this call.
  for (const auto& [tool, sh] : mac_scripts()) sandbox.script(tool, sh);
  set_services(sandbox, services);
}

void prepare_mac(Sandbox& sandbox, const Mac& mac) {
  fake_a_mac(sandbox, mac.services);
  std::map<std::string, std::string> scripts = mac_scripts();
  for (const auto& [tool, sh] : mac.scripts) scripts[tool] = sh;
  // The scripts are set again, now with the snippet in front. The two are simply joined, so
  // `before_each` has to end with a line feed or another separator. It reaches wg just when
  // `mac.scripts` has an entry for it.
  for (const auto& [tool, sh] : scripts) sandbox.script(tool, mac.before_each + sh);
  // Written last, so a file given here wins over one that set_services has made at the same path.
  for (const auto& [path, bytes] : mac.files) write_file(sandbox.host(path), bytes);
}

std::vector<std::string> left_of_the_tunnel(const Sandbox& sandbox, const std::vector<Service>& services) {
  std::vector<std::string> left;
  const auto servers_before = dns_of(services);
  for (const auto& [service, servers] : host_dns(sandbox, services)) {
    // at() finds its key because both maps are built from the same `services`.
    if (servers != servers_before.at(service)) left.push_back("DNS of " + service + " is \"" + servers + "\"");
  }
  const auto search_before = search_of(services);
  for (const auto& [service, search] : host_search(sandbox, services)) {
    if (search != search_before.at(service)) left.push_back("search domains of " + service + " are \"" + search + "\"");
  }
  if (const std::string routes = read_file(sandbox.host("/harness/host-routes")); !routes.empty()) {
    left.push_back("host routes left: " + routes);
  }
  if (const std::string routes = read_file(sandbox.host("/harness/net-routes")); !routes.empty()) {
    left.push_back("routes bound to an interface left: " + routes);
  }
  for (const std::string& file : {CONF_FILE, STATE_FILE, TUN_NAME_FILE, FOLLOW_FILE}) {
    // symlink_status does not follow a link, so even a dangling one counts as left behind.
    if (fs::exists(fs::symlink_status(sandbox.host(file)))) left.push_back(file + " left");
  }
  if (processes_running(sandbox, "wireguard-go") != 0) left.push_back("a wireguard-go process remains");
  return left;
}

std::vector<std::string> host_not_restored(const Sandbox& sandbox, const std::vector<Service>& services) {
  std::vector<std::string> left;
  // `left` is filled anew at each try. When the time runs out, the caller gets the last list,
  // which names what remains, rather than an exception.
  eventually([&] { return (left = left_of_the_tunnel(sandbox, services)).empty(); }, WORK_LIMIT, 10ms);
  return left;
}

}  // namespace harness

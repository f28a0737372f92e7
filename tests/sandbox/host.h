// The macOS host that the end-to-end tests model: the daemon's paths and
// replies, the commands it runs, the network services the fakes keep, and the
// shared fake behaviours of tests/fakes. One home for them, so that a change
// to the host or a fake touches one place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox.h"

namespace harness {

using Args = std::vector<std::string>;
using Commands = std::vector<Command>;

// ---- replies ----

inline const std::string OK = "{\"ok\":true}\n";
inline const std::string UNKNOWN = "{\"ok\":false,\"error\":\"неизвестная команда\"}\n";
inline const std::string DOWN_STATUS = "{\"up\":false,\"handshake\":0,\"rx\":0,\"tx\":0}\n";

// The failure reply carrying `text`.
std::string error_reply(const std::string& text);
// The daemon's rendering of errno `err`: "<message> (os error N)".
std::string os_error(int err);
// The request line for the configuration `conf`, its line breaks in request form.
std::string up_request(const std::string& conf);

// ---- paths ----

inline const std::string STATE_DIR = "/Library/Application Support/ZeltoVPN";
inline const std::string CONF_FILE = STATE_DIR + "/zelto.conf";
inline const std::string STATE_FILE = STATE_DIR + "/state.json";
inline const std::string STATE_TEMP_FILE = STATE_DIR + "/.state.json.tmp";
inline const std::string TUN_NAME_FILE = STATE_DIR + "/utun.name";
inline const std::string FOLLOW_FILE = STATE_DIR + "/follow.txt";
inline const std::string FOLLOW_TEMP_FILE = STATE_DIR + "/.follow.txt.tmp";

inline const std::string HOMEBREW_BIN = "/opt/homebrew/bin";
inline const std::string HOMEBREW_WG = HOMEBREW_BIN + "/wg";
inline const std::string HOMEBREW_WIREGUARD_GO = HOMEBREW_BIN + "/wireguard-go";
inline const std::string ROUTE_TOOL = "/sbin/route";
inline const std::string IFCONFIG_TOOL = "/sbin/ifconfig";
inline const std::string NETWORKSETUP_TOOL = "/usr/sbin/networksetup";
inline const std::string NETSTAT_TOOL = "/usr/sbin/netstat";
inline const std::string PKILL_TOOL = "/usr/bin/pkill";
inline const std::string CHOWN_TOOL = "/usr/sbin/chown";
inline const std::string PFCTL_TOOL = "/sbin/pfctl";

// The permission bits of `path` itself (a link is not followed); 0 when it is absent.
unsigned mode_of(const std::filesystem::path& path);

// ---- commands ----

inline const Command CHOWN = {CHOWN_TOOL, {"root:admin", std::string(SOCKET)}};
inline const Command PKILL = {PKILL_TOOL, {"-f", "wireguard-go"}};
inline const Command START_WIREGUARD_GO = {HOMEBREW_WIREGUARD_GO, {"utun"}, TUN_NAME_FILE};
inline const Command MONITOR = {ROUTE_TOOL, {"-n", "monitor"}};
inline const Command LIST_SERVICES = {NETWORKSETUP_TOOL, {"-listallnetworkservices"}};

Command route(Args args);
Command ifconfig(Args args);
Command networksetup(Args args);
Command netstat(Args args);
Command setconf(const std::string& interface);
Command show_endpoints(const std::string& interface);

// "up "'s question before an endpoint's host route: is there one of the user's?
Command endpoint_route_query(const std::string& endpoint);
// What "down" runs first: the delete of each route of the plan bound to
// `interface`, "PREFIX" as "up " added it, in that order.
Commands bound_route_deletes(const std::vector<std::string>& prefixes, const std::string& interface = "utun7");
// The four halves of a full tunnel.
inline const std::vector<std::string> FULL_PLAN = {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};

Commands operator+(Commands a, const Commands& b);
// Of the commands, those of `program`, in order; the others are dropped.
Commands only(const Commands& commands, const std::string& program);
// The commands recorded after `before`.
Commands since(const Sandbox& sandbox, const Commands& before);
// The commands that requests caused: start-up's chown is not one of them.
Commands requested(const Sandbox& sandbox);
// The restores that `commands` are, as "service|server|server..." (and
// "search service|domain..." for "-setsearchdomains") in whatever order they
// ran; a command that is neither shows as "not a restore: <command>", so it
// cannot pass.
std::multiset<std::string> restores_of(const Commands& commands);

// Processes in the daemon's PID namespace whose command line holds `text`.
std::size_t processes_running(const Sandbox& sandbox, std::string_view text);

// ---- the daemon's log ----

// The longest line of the log, line feed included (src/log/log.h).
inline constexpr std::size_t MAX_LOG_LINE = 512;

// The lines of a text, each without its line feed.
std::vector<std::string> lines_in(const std::string& text);
// The daemon's log events so far, each "level message" without its
// timestamp; a line of standard error that is not in the log's form
// ("2026-12-15T16:41:54.123Z ") is left out.
std::vector<std::string> log_events(const Sandbox& sandbox);
// The events that begin with `prefix` ("info ran /usr/bin/pkill").
std::vector<std::string> events_starting(const Sandbox& sandbox, std::string_view prefix);

// ---- rounds of the daemon's work ----

// Each round of work of the running daemon (a "re-check", a "DNS check", a
// "start-up check" that looks at the tunnel) logs "<kind>: started" as it
// begins and "<kind>: finished" as it ends, and waits for every command it
// runs in between: a round's commands are those started between its two
// lines, whatever timers or retries run rounds of their own around it.

// How many rounds of `kind` have started so far (a daemon killed in one
// leaves it started for good).
std::size_t rounds_started(const Sandbox& sandbox, std::string_view kind);
// Waits until the n-th round of `kind` (counted from 1 over every daemon of
// the sandbox) has finished; the commands it ran, in order. Throws when it
// has not within WORK_LIMIT, or when its daemon ended in the middle of it.
Commands commands_of_round(const Sandbox& sandbox, std::string_view kind, std::size_t n);
// The same round's log events, as log_events gives them, its marks left out.
std::vector<std::string> events_of_round(const Sandbox& sandbox, std::string_view kind, std::size_t n);

// ---- network services ----

struct Service {
  std::string name;
  std::string servers = {};  // one per line; empty for servers from DHCP
  bool disabled = false;     // listed with a "*"
  std::string search = {};   // search domains, one per line; empty for none
};

// The file in which the networksetup store keeps the servers of `service`.
std::string dns_store(const std::string& service);
// Lists `services` in the networksetup store; a service without a store
// file gets one with its servers, one that has one keeps what it holds.
void set_services(Sandbox& sandbox, const std::vector<Service>& services);
// The servers the store holds now for each of `services`, by name.
std::map<std::string, std::string> host_dns(const Sandbox& sandbox, const std::vector<Service>& services);
// The servers each of `services` had to begin with, by name.
std::map<std::string, std::string> dns_of(const std::vector<Service>& services);
// The search domains the store holds now, and those each had to begin with.
std::map<std::string, std::string> host_search(const Sandbox& sandbox, const std::vector<Service>& services);
std::map<std::string, std::string> search_of(const std::vector<Service>& services);

// ---- fake behaviours, for Sandbox::script ----

// networksetup over the store of set_services (tests/fakes/networksetup-store).
inline const std::string NETWORKSETUP_STORE = ". /fakes/networksetup-store\n";
// route over a table of gateways and host routes (tests/fakes/route-table).
inline const std::string ROUTE_TABLE = ". /fakes/route-table\n";
// netstat -rn over the same table (tests/fakes/netstat-table).
inline const std::string NETSTAT_TABLE = ". /fakes/netstat-table\n";
// pfctl over a model of the kernel's pf (tests/fakes/pfctl-kernel).
inline const std::string PFCTL_KERNEL = ". /fakes/pfctl-kernel\n";
// wireguard-go naming its interface the way the macOS build does; the route
// table then knows the interface (tests/fakes/route-table).
inline const std::string WIREGUARD_GO_UTUN7 =
    "printf 'utun7\\n' >\"$WG_TUN_NAME_FILE\"\necho utun7 >>/harness/interfaces\n";
// The same, leaving a process that serves the interface as the real one does;
// the interface goes when SIGTERM ends it (tests/fakes/interface-gone).
inline const std::string WIREGUARD_GO_SERVING = WIREGUARD_GO_UTUN7 + R"sh(
sh -c 'trap "/fakes/interface-gone utun7; exit 0" TERM; while :; do sleep 1; done' wireguard-go-utun7 \
  </dev/null >/dev/null 2>&1 &
)sh";
// ifconfig noting the families of the addresses it gives (tests/fakes/ifconfig-addresses).
inline const std::string IFCONFIG_ADDRESSES = ". /fakes/ifconfig-addresses\n";
// pkill -f: SIGTERM to every process of the sandbox whose command line holds the pattern.
inline const std::string PKILL_SIGNALS = R"sh(
found=1
for dir in /proc/[0-9]*; do
  pid=${dir#/proc/}; [ "$pid" = $$ ] && continue
  case "$(tr '\0' ' ' <"$dir/cmdline" 2>/dev/null)" in *"$2"*) kill -TERM "$pid" 2>/dev/null && found=0 ;; esac
done
exit $found
)sh";

// The fakes of a Mac on which a bring-up can succeed: wireguard-go (naming
// utun7) and wg in Homebrew's directory, route and netstat over their table, networksetup
// over the store of `services`. A test scripts what differs on top.
void fake_a_mac(Sandbox& sandbox, const std::vector<Service>& services);

// ---- a Mac that a test brings a tunnel up on, and whether it is as it was ----

// What a test's Mac is: fake_a_mac over `services`, with the behaviours of
// `scripts` in place of its own or beside them, the files the fakes read, and
// a snippet that every scripted fake sources before its behaviour.
struct Mac {
  std::vector<Service> services;
  std::map<std::string, std::string> scripts = {};  // by tool
  std::map<std::string, std::string> files = {};    // by path inside ("/harness/gateway")
  std::string before_each = {};
};
void prepare_mac(Sandbox& sandbox, const Mac& mac);

// What the host still shows of a tunnel, against `services` as they were
// before it: DNS servers and search domains that differ, host routes, the
// daemon's files, a running wireguard-go; empty when nothing. As it is now.
std::vector<std::string> left_of_the_tunnel(const Sandbox& sandbox, const std::vector<Service>& services);
// The same once nothing is left, or once WORK_LIMIT has passed: pkill only
// signals, and a recovery at start-up goes on while the daemon serves.
std::vector<std::string> host_not_restored(const Sandbox& sandbox, const std::vector<Service>& services);

}  // namespace harness

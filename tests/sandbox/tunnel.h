// The tunnel that the tests of "up ", "down", "status", the state directory
// and the DNS bring up or find, and how they read what it leaves: one copy,
// so that the files, split by behaviour, start from the same host and expect
// the same record.
#pragma once

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "host.h"

namespace harness {

// The network services of the host before a test, with their DNS servers.
inline const std::vector<Service> HOST_SERVICES = {
    {.name = "Wi-Fi"},
    {.name = "USB 10/100 LAN", .servers = "192.0.2.53\n192.0.2.54\n"},
    {.name = "Thunderbolt Bridge", .servers = "198.51.100.1\n", .disabled = true},
};

inline const std::string FULL_CONF =
    "[Interface]\n"
    "PrivateKey = cHJpdmF0ZQ==\n"
    "Address = 10.8.0.2/32, fd00::2/128\n"
    "DNS = 10.8.0.1, 10.8.0.9\n"
    "\n"
    "[Peer]\n"
    "PublicKey = cHVibGlj\n"
    "Endpoint = 203.0.113.7:51820\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\n";

// Three peers, their headers written in forms that wg reads as [Peer].
inline const std::string THREE_PEERS_CONF =
    "[Interface]\nPrivateKey = cHJpdmF0ZQ==\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\n"
    "[Peer] # the server\nPublicKey = QUFBQQ==\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 0.0.0.0/0\n"
    "[ Peer ]\nPublicKey = QkJCQg==\nEndpoint = 198.51.100.3:51820\nAllowedIPs = 10.20.0.0/16\n"
    "[\tpeer]#3\nPublicKey = Q0NDQw==\nEndpoint = [2001:db8::9]:51820\nAllowedIPs = 10.30.0.0/16\n";

// wg lists its peers from /harness/wg-endpoints or /harness/wg-dump, starting
// one line further on each call, as wireguard-go lists them in no fixed order.
inline constexpr const char* WG_IN_ANY_ORDER = R"sh(
[ "$1" = show ] || exit 0
n=$(cat /harness/wg-calls 2>/dev/null || echo 0); echo $((n + 1)) >/harness/wg-calls
[ "$3" = dump ] && printf 'cHJpdmF0ZQ==\tcHVibGlj\t51820\toff\n'
k=$((n % 3)); tail -n +$((k + 1)) "/harness/wg-$3"; head -n "$k" "/harness/wg-$3"
)sh";

// The fakes of a Mac on which a bring-up can succeed, with an ifconfig that
// refuses what the real one cannot parse.
void prepare_host(Sandbox& sandbox, const std::vector<Service>& services = HOST_SERVICES);

// The lines of STATE_FILE that record a full tunnel's four routes.
inline const std::string FULL_PLAN_RECORD = "route 0.0.0.0/1\nroute 128.0.0.0/1\nroute ::/1\nroute 8000::/1";

// The names in `dir`; none when it is absent.
std::set<std::string> entries_of(const std::filesystem::path& dir);

// STATE_FILE as interface, endpoint host and entry lines, less the lines of
// the plan's routes ("route PREFIX"); the entry order is free.
struct StateFile {
  std::string head;  // the first two lines with their line feeds
  std::multiset<std::string> entries;
  bool ends_with_line_feed = false;
  bool operator==(const StateFile&) const = default;
};

StateFile state_file(const std::string& bytes);
std::ostream& operator<<(std::ostream& out, const StateFile& state);

// The listing, every service's query, then (once their values are recorded)
// every service's change.
Commands set_dns_commands(const std::vector<Service>& services, const Args& servers);

}  // namespace harness

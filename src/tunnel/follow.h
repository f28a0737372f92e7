// Following the network while a tunnel is up, and recovering the host when
// the tunnel is gone. The loop of control/server.cc decides when; these
// operations decide what.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelto {

// What FOLLOW_FILE keeps beside STATE_FILE: the gateway through which the
// endpoint host route was added (empty when none was), and the tunnel's DNS
// servers. The file holds the gateway on its first line, then one server per
// line, every line ending with LF.
struct FollowRecord {
  std::string gateway;
  std::vector<std::string> dns;

  bool operator==(const FollowRecord&) const = default;
};

std::string format_follow_record(const FollowRecord& record);
FollowRecord parse_follow_record(std::string_view bytes);

// Best effort and not synced: a reboot undoes nothing this file protects.
// Replaced whole by a rename, so a daemon killed while writing leaves the
// previous record, never a cut one that would lose the tunnel's servers.
void save_follow_record(const FollowRecord& record);
// An empty record when the file is missing or unreadable.
FollowRecord load_follow_record();

// True while STATE_FILE holds a record that "down" would use: a tunnel's
// changes are on the host.
bool tunnel_recorded();

enum class TunnelHealth {
  alive,       // `wg show IF endpoints` answered
  unanswered,  // it failed; gone only if a second check 1 s later fails too
  gone,        // TUN_NAME_FILE is missing or names no interface
};

struct TunnelCheck {
  TunnelHealth health = TunnelHealth::gone;
  std::string interface;
  std::string endpoints;  // the output of `wg show IF endpoints` when alive
};

// Looks at the tunnel that TUN_NAME_FILE names.
TunnelCheck check_tunnel();

// Brings the endpoint host route and the DNS override in line with the
// network as it is now, for a tunnel that `check` found alive: the route
// follows the address that wg uses and the current default gateway, and a
// network service that appeared meanwhile gets the tunnel's servers (its own
// recorded first). When nothing changed, no route command runs.
void follow_network(const TunnelCheck& check);

// Puts the host back as "down" does, for a tunnel that is gone.
void recover();

}  // namespace zelto

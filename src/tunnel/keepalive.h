// Keeping the connection, not only the settings: the decisions on which
// peers named by a host name are resolved again (wg resolves a name once, at
// setconf), and on whether the Mac slept between two ticks of a clock. Pure
// functions over what was gathered; nothing here runs a command.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "tunnel/conf.h"
#include "tunnel/wg_show.h"

namespace zelto {

// A peer whose Endpoint is a host name: its key and the Endpoint as wg reads
// it ("NAME:PORT"), which `wg set IF peer KEY endpoint` takes again.
struct NamedPeer {
  std::string public_key;
  std::string endpoint;

  bool operator==(const NamedPeer&) const = default;
};

// The peers of `conf` whose Endpoint host is not a numeric address, in the
// configuration's order. A numeric Endpoint is never resolved again.
std::vector<NamedPeer> named_peers(const Conf& conf);

// WireGuard's own tools resolve a peer's name again once its latest handshake
// is older than this (a handshake is renewed every 2 minutes while traffic
// flows).
inline constexpr std::chrono::seconds STALE_AFTER{135};
// At most one attempt per peer in this time.
inline constexpr std::chrono::seconds ATTEMPT_SPACING{30};

// What the stale-peer decision reads: the wall clock (seconds since the
// epoch, as `wg show IF dump` gives handshakes) now and when the tunnel came
// up, the monotonic clock now, and when each peer (by key) was last tried.
struct StaleSeen {
  Result<std::vector<ShownPeer>> dump = Error{"not asked", ErrorKind::unknown};
  std::int64_t now_s = 0;
  std::int64_t up_at_s = 0;
  std::chrono::steady_clock::time_point now{};
  std::map<std::string, std::chrono::steady_clock::time_point> last_attempt = {};
};

// The named peers to resolve again now: those whose latest handshake is older
// than STALE_AFTER, or that never had one STALE_AFTER after the tunnel came
// up, and that were not tried in the last ATTEMPT_SPACING. A dump that could
// not be read, or that does not list a peer, tells nothing: that peer is left
// alone (never taken for one without a handshake).
std::vector<NamedPeer> stale_peers(const std::vector<NamedPeer>& named, const StaleSeen& seen);

// How often the clocks are compared while a tunnel is up, and the lateness
// that makes a tick a wake.
inline constexpr std::chrono::seconds WAKE_TICK{15};
inline constexpr std::chrono::seconds WAKE_JUMP{20};

// One reading of both clocks.
struct ClockReading {
  std::chrono::system_clock::time_point wall{};
  std::chrono::steady_clock::time_point monotonic{};
};

// True when more than WAKE_JUMP passed between two readings beyond what the
// monotonic clock saw (the Mac slept: its monotonic clock stood still) or
// beyond the WAKE_TICK that was due (the daemon did not run: stopped with
// SIGSTOP and continued, both clocks going on). A wall clock set backwards
// is no wake.
bool woke_between(const ClockReading& before, const ClockReading& now);

}  // namespace zelto

/*
 * Picks the peers whose host name is due to be resolved again, and tells a wake from an ordinary
 * tick. named_peers reduces the configuration to candidates, which stale_peers filters by the dump
 * and the earlier attempts. It records no attempt itself: last_attempt must be updated by the
 * caller for the spacing to hold.
 */
#include "tunnel/keepalive.h"

#include "netsettings/routes.h"

namespace zelto {

std::vector<NamedPeer> named_peers(const Conf& conf) {
  std::vector<NamedPeer> named;
  for (const ConfPeer& peer : conf.peers) {
    if (!peer.endpoint_host || peer.endpoint_host->empty() || is_numeric_address(*peer.endpoint_host)) continue;
    named.push_back({peer.public_key, peer.endpoint});
  }
  return named;
}

namespace {

bool tried_lately(const NamedPeer& peer, const StaleSeen& seen) {
  const auto last = seen.last_attempt.find(peer.public_key);
  return last != seen.last_attempt.end() && seen.now - last->second < ATTEMPT_SPACING;
}

bool is_stale(const ShownPeer& shown, const StaleSeen& seen) {
  const std::int64_t stale_s = STALE_AFTER.count();
  // Zero means no handshake yet, so the age counts from up_at_s.
  if (shown.handshake == 0) return seen.now_s - seen.up_at_s >= stale_s;
  // The cast keeps the subtraction signed: a handshake ahead of the clock gives a negative age,
  // not a huge one.
  return seen.now_s - static_cast<std::int64_t>(shown.handshake) > stale_s;
}

}  // namespace

std::vector<NamedPeer> stale_peers(const std::vector<NamedPeer>& named, const StaleSeen& seen) {
  std::vector<NamedPeer> stale;
  if (!seen.dump.ok()) return stale;
  for (const NamedPeer& peer : named) {
    const std::optional<ShownPeer> shown = find_peer(seen.dump.value(), peer.public_key);
    if (!shown || tried_lately(peer, seen) || !is_stale(*shown, seen)) continue;
    stale.push_back(peer);
  }
  return stale;
}

bool woke_between(const ClockReading& before, const ClockReading& now) {
  const auto wall = now.wall - before.wall;
  const auto monotonic = now.monotonic - before.monotonic;
  const bool slept = wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(monotonic) > WAKE_JUMP;
  const bool stopped = monotonic - WAKE_TICK > WAKE_JUMP;
  return slept || stopped;
}

}  // namespace zelto

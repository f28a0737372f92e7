#!/bin/bash
# Measures how long the tunnel carries nothing when the sandbox moves to its
# second uplink (default routes moved, first uplink down): from just before
# the switch until the first ping reply through the tunnel that left after it.
# A ping every 50 ms runs through the tunnel throughout, so the figure is at
# most 50 ms above the true one. Each run is a fresh session (session.sh).
#
#   tests/realnet/switch-time.sh [--runs N] [BUILD_DIR]
#
# Prints one line per run, with the address the peer sends to at its end,
# and a summary per endpoint family. Run as root;
# everything made is removed on exit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=session.sh
. "$here/session.sh"

runs=5
if [[ ${1-} == --runs ]]; then
  runs=$2
  shift 2
fi
build=$(realpath -m "${1:-$here/../../build}")
trap session_end EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }

# The time of the first reply in the ping log $1 later than $2, polled for up
# to 30 s; nothing when none came.
first_reply_after() {
  local found
  for _ in $(seq 300); do
    found=$(awk -v after="$2" -F'[][]' '/ bytes from / && $2 > after { print $2; exit }' "$1")
    [[ -n $found ]] && { echo "$found"; return 0; }
    sleep 0.1
  done
  return 1
}

# Where the peer sends the client's packets now (wg show ... endpoints, run
# in the peer's wireguard-go namespaces).
peer_view() {
  local pid
  for pid in $(ip netns pids "$ns-peer"); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == wireguard-go ]] || continue
    nsenter --target "$pid" --mount --net wg show "ztwg$net" endpoints | cut -f2
    return 0
  done
}

# One run: up, pings flowing, the switch, pings flowing again; in $elapsed
# the seconds from the switch until then, or nothing when they did not.
one_run() {
  local conf=$1 log before after reply
  elapsed=''
  session_start "$build"
  cp "$work/peer/$conf" "$work/$conf"
  zeltovpnctl up "$work/$conf" >/dev/null
  log=$work/ping.log
  ip netns exec "$ns" ping -D -n -i 0.05 -W 1 "10.201.$net.1" >"$log" 2>&1 &
  first_reply_after "$log" 0 >/dev/null
  wait_for_monitor
  before=$(now)
  "$realnet/peer.sh" switch "$ns" "$net"
  after=$(now)
  if reply=$(first_reply_after "$log" "$after"); then
    elapsed=$(awk -v a="$before" -v b="$reply" 'BEGIN { printf "%.2f", b - a }')
  fi
  seen_by_peer=$(peer_view)
  session_end
}

for family in 4 6; do
  conf=client.conf
  [[ $family == 6 ]] && conf=client6.conf
  times=()
  for run in $(seq "$runs"); do
    one_run "$conf"
    if [[ -n $elapsed ]]; then
      echo "IPv$family endpoint, run $run: $elapsed s (the peer sends to $seen_by_peer)"
      times+=("$elapsed")
    else
      echo "IPv$family endpoint, run $run: no reply within 30 s (the peer sends to $seen_by_peer)"
    fi
  done
  ((${#times[@]})) || continue
  printf '%s\n' "${times[@]}" | sort -n |
    awk -v family="$family" '{ t[NR] = $1 } END {
      printf "IPv%s endpoint: %d runs, min %.2f s, median %.2f s, max %.2f s\n",
        family, NR, t[1], (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2), t[NR] }'
done

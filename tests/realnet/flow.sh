#!/bin/bash
# One pass of the whole real-tunnel flow, as a transcript: a WireGuard peer in
# a namespace of its own, the unchanged daemon in a bwrap sandbox joined to it
# (working fakes for the macOS tools, Debian's wg and wireguard-go), and
# zeltovpnctl talking to the daemon's socket from outside. Half-way the
# sandbox moves to its second uplink, as a laptop moves to another network,
# and the tunnel follows.
#
#   tests/realnet/flow.sh [--ipv6] [BUILD_DIR]
#
# BUILD_DIR (default build) must hold zeltovpn-helper and zeltovpnctl; --ipv6
# reaches the peer's endpoint over IPv6. Run as root. Everything made here (two
# namespaces, the sandbox and its processes, a directory under /tmp) is removed
# on exit, also after a failure or an interruption. Exit status 0 when every
# step worked.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=session.sh
. "$here/session.sh"

conf=client.conf family=4
if [[ ${1-} == --ipv6 ]]; then
  conf=client6.conf family=6
  shift
fi
build=$(realpath -m "${1:-$here/../../build}")
for program in zeltovpn-helper zeltovpnctl; do
  [[ -x $build/$program ]] || { echo "flow.sh: no $build/$program; build first" >&2; exit 2; }
done
trap session_end EXIT
trap 'exit 130' INT TERM

show() {
  printf '\n$ %s\n' "$*"
  "$@"
}
# What the sandbox's resolver uses: the first network service's DNS servers
# and search domains.
resolver() { grep -E '^(nameserver|search)' "$work/sandbox/resolv.conf"; }
endpoint_route() { ip -n "$ns" "-$family" route show "$endpoint"; }
default_routes() { ip -n "$ns" -4 route show default; ip -n "$ns" -6 route show default; }
uplink_switch() {
  switched_at=$EPOCHREALTIME
  "$realnet/peer.sh" switch "$ns" "$net"
}
# Polls until the peer answers through the tunnel again (30 s at most).
wait_for_tunnel() {
  for _ in $(seq 60); do
    if ip netns exec "$ns" ping -q -c 1 -W 0.5 "10.201.$net.1" >/dev/null; then
      awk -v a="$switched_at" -v b="$EPOCHREALTIME" \
        'BEGIN { printf "the peer answers through the tunnel again, %.1f s after the switch\n", b - a }'
      return 0
    fi
  done
  echo "the tunnel did not come back within 30 s" >&2
  return 1
}

session_start "$build"
endpoint=10.202.$net.1
[[ $family == 6 ]] && endpoint=fd00:202:$net::1
echo "peer: tunnel address 10.201.$net.1, DNS server there answering demo.zelto.test (search domain zelto.test), endpoint $endpoint"
show zeltovpnctl ping
show resolver
cp "$work/peer/$conf" "$work/$conf"
show zeltovpnctl up "$work/$conf"
show zeltovpnctl status
show resolver
show endpoint_route
show in_sandbox ping -c 3 -i 0.2 -W 2 "10.201.$net.1"
show in_sandbox host -t A demo.zelto.test
show in_sandbox host -t A demo

echo
echo "--- the laptop moves to another network: default routes to the second uplink, the first one down ---"
wait_for_monitor
show default_routes
show uplink_switch
show default_routes
show endpoint_route
show wait_for_tunnel
show endpoint_route
show in_sandbox ping -c 3 -i 0.2 -W 2 "10.201.$net.1"
show in_sandbox host -t A demo.zelto.test
show zeltovpnctl status

show zeltovpnctl down
show zeltovpnctl status
show resolver
show endpoint_route

echo
echo "--- the daemon's log of this run (its standard error; launchd writes it to /Library/Logs/ZeltoVPN/zeltovpn-helper.log) ---"
cat "$work/daemon.err"

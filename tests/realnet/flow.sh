#!/bin/bash
# One pass of the whole real-tunnel flow, as a transcript: a WireGuard peer in
# a namespace of its own, the unchanged daemon in a bwrap sandbox joined to it
# (working fakes for the macOS tools, Debian's wg and wireguard-go), and
# zeltovpnctl talking to the daemon's socket from outside. Half-way the
# sandbox moves to its second uplink, as a laptop moves to another network,
# and the tunnel follows.
#
#   tests/realnet/flow.sh [--ipv6 | --split | --multi] [BUILD_DIR]
#
# BUILD_DIR (default build) must hold zeltovpn-helper and zeltovpnctl; --ipv6
# reaches the peer's endpoint over IPv6; --split routes only the peer's tunnel
# subnets into the tunnel and shows the rest going beside it; --multi brings
# up three peers, each in a namespace of its own. Run as root. Everything made here (two
# namespaces, the sandbox and its processes, a directory under /tmp) is removed
# on exit, also after a failure or an interruption. Exit status 0 when every
# step worked.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=session.sh
. "$here/session.sh"

conf=client.conf family=4
case ${1-} in
  --ipv6) conf=client6.conf family=6 ;;
  --split) conf=split.conf ;;
  --multi) conf=multi.conf ;;
esac
[[ ${1-} == --* ]] && shift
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
endpoint_routes() {
  local address
  ip -n "$ns" "-$family" route show "$endpoint"
  for address in "${more_endpoints[@]}"; do ip -n "$ns" -4 route show "$address"; done
}
route_taken() { ip -n "$ns" route get "$1" | head -n 1; }
tunnel_routes() {
  local name
  name=$(cat "$work/sandbox/app-support/ZeltoVPN/utun.name")
  ip -n "$ns" -4 route show dev "$name"
  ip -n "$ns" -6 route show dev "$name" | grep -v '^fe80' || true
}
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
more_endpoints=()
echo "peer: tunnel address 10.201.$net.1, DNS server there answering demo.zelto.test (search domain zelto.test), endpoint $endpoint"
if [[ $conf == multi.conf ]]; then
  "$realnet/peer.sh" more "$ns" "$work/peer" "$net" >/dev/null
  more_endpoints=("10.212.$net.2" "10.213.$net.2")
  echo "peers 2 and 3: tunnel addresses 10.222.$net.1 and 10.223.$net.1, endpoints ${more_endpoints[*]}, each in a namespace of its own"
fi
show zeltovpnctl ping
show resolver
cp "$work/peer/$conf" "$work/$conf"
case $conf in
  split.conf) echo "the configuration's AllowedIPs: 10.201.$net.0/24 and fd00:201:$net::/64, the peer's tunnel subnets alone" ;;
  multi.conf) echo "the configuration's peers: the first with 0.0.0.0/0 and ::/0, then 10.222.$net.1/32 and 10.223.$net.1/32" ;;
  *) echo "the configuration's AllowedIPs: 0.0.0.0/0 and ::/0" ;;
esac
show zeltovpnctl up "$work/$conf"
show zeltovpnctl status
show resolver
show endpoint_routes
show tunnel_routes
show in_sandbox ping -c 3 -i 0.2 -W 2 "10.201.$net.1"
show in_sandbox host -t A demo.zelto.test
show in_sandbox host -t A demo
if [[ $conf == split.conf ]]; then
  echo
  echo "--- beside the tunnel: an address out beyond the uplink goes through the default gateway ---"
  show route_taken "10.201.$net.1"
  show route_taken "10.204.$net.1"
  show in_sandbox ping -c 3 -i 0.2 -W 2 "10.204.$net.1"
fi
if [[ $conf == multi.conf ]]; then
  for address in "10.222.$net.1" "10.223.$net.1"; do
    show in_sandbox ping -c 3 -i 0.2 -W 2 "$address"
  done
fi

echo
echo "--- the laptop moves to another network: default routes to the second uplink, the first one down ---"
wait_for_monitor
show default_routes
show uplink_switch
show default_routes
show endpoint_routes
show wait_for_tunnel
show endpoint_routes
show in_sandbox ping -c 3 -i 0.2 -W 2 "10.201.$net.1"
if [[ $conf == multi.conf ]]; then
  for address in "10.222.$net.1" "10.223.$net.1"; do
    show in_sandbox ping -c 3 -i 0.2 -W 2 "$address"
  done
fi
show in_sandbox host -t A demo.zelto.test
show zeltovpnctl status

show zeltovpnctl down
show zeltovpnctl status
show resolver
show endpoint_routes

echo
echo "--- the daemon's log of this run (its standard error; launchd writes it to /Library/Logs/ZeltoVPN/zeltovpn-helper.log) ---"
cat "$work/daemon.err"

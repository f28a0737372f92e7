#!/bin/bash
# One pass of the whole real-tunnel flow, as a transcript: a WireGuard peer in
# a namespace of its own, the unchanged daemon in a bwrap sandbox joined to it
# (working fakes for the macOS tools, Debian's wg and wireguard-go), and
# zeltovpnctl talking to the daemon's socket from outside.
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
repo=$(cd "$here/../.." && pwd)

conf=client.conf
if [[ ${1-} == --ipv6 ]]; then
  conf=client6.conf
  shift
fi
build=$(realpath -m "${1:-$repo/build}")
for program in zeltovpn-helper zeltovpnctl; do
  [[ -x $build/$program ]] || { echo "flow.sh: no $build/$program; build first" >&2; exit 2; }
done

ns=zt-flow-$$ net=$(($$ % 200 + 20))
work=$(mktemp -d /tmp/zt-flow.XXXXXX)
sandbox_pid=
cleanup() {
  if [[ -n $sandbox_pid ]]; then
    kill "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  "$here/peer.sh" down "$ns" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

enter() {
  "$repo/tests/sandbox/enter.sh" --dir "$work/sandbox" --fakes "$here/fakes" --real-wireguard --netns "$ns" "$@"
}
show() {
  printf '\n$ %s\n' "$*"
  "$@"
}
zeltovpnctl() { "$build/zeltovpnctl" --socket "$work/sandbox/var-run/zeltovpn-helper.sock" "$@"; }
# What the sandbox's resolver uses: the first network service's DNS servers.
resolver() { grep '^nameserver' "$work/sandbox/resolv.conf"; }
sandboxed() { enter -- "$@"; }

"$here/peer.sh" up "$ns" "$work/peer" "$net" >/dev/null
"$here/prepare-sandbox.sh" "$work/sandbox" "10.200.$net.2"
enter --tun --ro-bind "$build/zeltovpn-helper" /zeltovpn-helper -- /zeltovpn-helper \
  >"$work/daemon.out" 2>"$work/daemon.err" &
sandbox_pid=$!
for _ in $(seq 100); do
  [[ -S $work/sandbox/var-run/zeltovpn-helper.sock ]] && break
  sleep 0.1
done

echo "peer: tunnel address 10.201.$net.1, DNS server there answering demo.zelto.test"
show zeltovpnctl ping
show resolver
cp "$work/peer/$conf" "$work/$conf"
show zeltovpnctl up "$work/$conf"
show zeltovpnctl status
show resolver
show sandboxed ping -c 3 -i 0.2 -W 2 "10.201.$net.1"
show sandboxed host -t A demo.zelto.test
sleep 1
show zeltovpnctl status
show zeltovpnctl down
show zeltovpnctl status
show resolver

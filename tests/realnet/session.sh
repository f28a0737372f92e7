# shellcheck shell=bash
# Shared by the real-tunnel scripts (flow.sh, switch-time.sh): one session is a
# WireGuard peer in namespaces of its own (peer.sh) and the unchanged daemon in
# a bwrap sandbox joined to it, with the working fakes for the macOS tools.
#
#   session_start BUILD_DIR   sets up a session; its names in $ns, $net, $work
#   session_end               removes everything session_start made; safe to repeat
#   zeltovpnctl ARG...        the client, on the session's socket
#   in_sandbox COMMAND...     a command in the sandbox's namespaces and layout
#   wait_for_monitor          polls until the daemon's route monitor hears the kernel
#
# The caller installs "trap session_end EXIT". Needs root.
realnet=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ns='' net='' work='' build='' sandbox_pid=''

session_start() {
  build=$1
  ns=zt-flow-$$-$RANDOM net=$((RANDOM % 200 + 20))
  work=$(mktemp -d /tmp/zt-flow.XXXXXX)
  "$realnet/peer.sh" up "$ns" "$work/peer" "$net" >/dev/null
  "$realnet/prepare-sandbox.sh" "$work/sandbox" "10.200.$net.2"
  enter --tun --ro-bind "$build/zeltovpn-helper" /zeltovpn-helper -- /zeltovpn-helper \
    >"$work/daemon.out" 2>"$work/daemon.err" &
  sandbox_pid=$!
  for _ in $(seq 100); do
    [[ -S $work/sandbox/var-run/zeltovpn-helper.sock ]] && return 0
    sleep 0.1
  done
  echo "session.sh: the daemon did not listen within 10 s" >&2
  return 1
}

session_end() {
  if [[ -n $sandbox_pid ]]; then
    kill "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
    sandbox_pid=''
  fi
  [[ -n $ns ]] && { "$realnet/peer.sh" down "$ns" || true; }
  [[ -n $work ]] && rm -rf "$work"
  ns='' work=''
}

# The route monitor (the working fake) listens once its ip holds a netlink
# socket with multicast groups; a change made before that goes unseen.
wait_for_monitor() {
  local pid inode
  for _ in $(seq 100); do
    for pid in $(ip netns pids "$ns"); do
      [[ $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") == "/usr/sbin/ip -o monitor "* ]] || continue
      for inode in $(find "/proc/$pid/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n'); do
        awk -v inode="$inode" 'NR > 1 && $4 != "00000000" && $10 == inode { found = 1 } END { exit !found }' \
          "/proc/$pid/net/netlink" && return 0
      done
    done
    sleep 0.1
  done
  echo "session.sh: no route monitor listened within 10 s" >&2
  return 1
}

enter() {
  "$realnet/../sandbox/enter.sh" --dir "$work/sandbox" --fakes "$realnet/fakes" --real-wireguard --netns "$ns" "$@"
}
in_sandbox() { enter -- "$@"; }
zeltovpnctl() { "$build/zeltovpnctl" --socket "$work/sandbox/var-run/zeltovpn-helper.sock" "$@"; }

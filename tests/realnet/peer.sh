#!/bin/bash
# A WireGuard peer for the real-tunnel sandbox, living in network namespaces
# made here and nowhere else:
#
#   peer.sh up NS DIR [NET]   (re)creates the peer; NET 0..255 keeps parallel peers apart
#   peer.sh more NS DIR NET   after "up": two more peers, each in a namespace of its own
#   peer.sh switch NS NET     moves the sandbox to its second uplink, as a laptop
#                             moves from one network to the next
#   peer.sh down NS           removes it; safe to repeat, and after a half-done "up"
#
# NS is the sandbox's named network namespace (created when missing; its name
# must start with "zt-"), for "tests/sandbox/enter.sh --netns NS". NS-peer is
# the peer's. Two veth pairs, the sandbox's two uplinks, join them:
#   NS:      zt-peer  10.200.NET.1/24 fd00:200:NET::1/64, default routes via the peer
#            zt-peer2 10.203.NET.1/24 fd00:203:NET::1/64
#   NS-peer: zt-host  10.200.NET.2/24 fd00:200:NET::2/64
#            zt-host2 10.203.NET.2/24 fd00:203:NET::2/64
# "switch" points both default routes at the second uplink's gateways
# (10.203.NET.2, fd00:203:NET::2) and takes zt-peer down, and every route
# through it goes with it.
# The peer listens on 51820 at 10.202.NET.1 and fd00:202:NET::1 (on its
# loopback, so the sandbox reaches them only through its default gateway and,
# once the tunnel is up, only through the endpoint host route). Its WireGuard
# interface ztwgNET holds 10.201.NET.1/24 and fd00:201:NET::1/64; dnsmasq there
# answers demo.zelto.test with those addresses, and the client configuration
# names zelto.test as its search domain, so the short name demo resolves
# through the tunnel too. Both are unreachable from the
# veth: only traffic that came through the tunnel reaches 10.201/fd00:201.
#
# The peer also holds 10.204.NET.1 and fd00:204:NET::1 on its loopback: an
# address out on the Internet, as it were, that a split tunnel reaches beside
# the tunnel, through the sandbox's default gateway.
#
# DIR gets client.conf (IPv4 endpoint) and client6.conf (IPv6 endpoint), each
# a full configuration for "zeltovpnctl up", and split.conf, whose AllowedIPs
# are the peer's tunnel subnets alone; plus the keys and dnsmasq's files.
#
# "more" adds peers 2 and 3 in NS-peer2 and NS-peer3, each behind a veth pair
# from NS-peer (zt-peerK 10.21K.NET.1/24 there, zt-up 10.21K.NET.2/24 in
# NS-peerK), which routes between them and the sandbox's uplinks as a router
# of the Internet would. Peer K listens on 10.21K.NET.2:51820 and holds
# 10.22K.NET.1 on its WireGuard interface. DIR gets multi.conf: peer 1 with
# the default routes first, then peers 2 and 3 with their tunnel addresses.
set -euo pipefail

WG=/usr/bin/wg
WIREGUARD_GO=/usr/bin/wireguard-go
PORT=51820
TEST_NAME=demo.zelto.test

usage() {
  echo "usage: peer.sh up NS DIR [NET] | peer.sh more NS DIR NET | peer.sh switch NS NET | peer.sh down NS" >&2
  exit 2
}

check_name() {
  [[ $1 =~ ^zt-[A-Za-z0-9_.-]+$ ]] || { echo "peer.sh: namespace names start with zt-: $1" >&2; exit 2; }
}

namespace_exists() { ip netns list | awk '{print $1}' | grep -qx -- "$1"; }

# Every process in one of our namespaces is ours: end them, then the namespace.
remove_namespace() {
  local ns=$1 pids
  namespace_exists "$ns" || return 0
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  if [[ -n $pids ]]; then
    kill -TERM $pids 2>/dev/null || true
    for _ in $(seq 50); do
      pids=$(ip netns pids "$ns" 2>/dev/null || true)
      [[ -z $pids ]] && break
      sleep 0.1
    done
    [[ -n $pids ]] && kill -KILL $pids 2>/dev/null || true
  fi
  ip netns delete "$ns" 2>/dev/null || true
}

down() {
  local ns=$1
  remove_namespace "$ns-peer3"
  remove_namespace "$ns-peer2"
  remove_namespace "$ns-peer"
  remove_namespace "$ns"
}

# wireguard-go keeps its control socket in /var/run/wireguard; a mount
# namespace of its own keeps that socket off the host.
start_wireguard_go() {
  local peer=$1 interface=$2 pid=
  ip netns exec "$peer" unshare --mount --propagation private \
    sh -c 'mount -t tmpfs -o mode=0755 zt-peer-run /run && exec "$0" "$1" 2>/dev/null' "$WIREGUARD_GO" "$interface"
  for _ in $(seq 400); do
    pid=$(for p in $(ip netns pids "$peer"); do
      [[ $(cat "/proc/$p/comm" 2>/dev/null) == wireguard-go ]] && echo "$p"
    done | head -n 1)
    [[ -n $pid ]] && ip -n "$peer" link show dev "$interface" >/dev/null 2>&1 && break
    sleep 0.05
  done
  [[ -n $pid ]] || { echo "peer.sh: wireguard-go did not start" >&2; return 1; }
  echo "$pid"
}

# uplink NS SANDBOX_END PEER_END SUBNET NET: a veth pair between the sandbox
# and the peer, 10.SUBNET.NET.0/24 and fd00:SUBNET:NET::/64, .1 on the sandbox's end.
uplink() {
  local ns=$1 inside=$2 outside=$3 subnet=$4 net=$5
  ip -n "$ns" link add "$inside" type veth peer name "$outside" netns "$ns-peer"
  ip -n "$ns" addr add "10.$subnet.$net.1/24" dev "$inside"
  ip -n "$ns" addr add "fd00:$subnet:$net::1/64" dev "$inside" nodad
  ip -n "$ns-peer" addr add "10.$subnet.$net.2/24" dev "$outside"
  ip -n "$ns-peer" addr add "fd00:$subnet:$net::2/64" dev "$outside" nodad
  ip -n "$ns" link set "$inside" up
  ip -n "$ns-peer" link set "$outside" up
}

# The default routes first, so that the sandbox is never without one, then
# the first uplink goes down with every route through it.
switch() {
  local ns=$1 net=$2
  ip -n "$ns" -4 route replace default via "10.203.$net.2" dev zt-peer2
  ip -n "$ns" -6 route replace default via "fd00:203:$net::2" dev zt-peer2
  ip -n "$ns" link set zt-peer down
}

client_interface() {
  local net=$1
  cat <<EOF
[Interface]
PrivateKey = $(cat "$dir/client.key")
Address = 10.201.$net.2/32, fd00:201:$net::2/128
DNS = 10.201.$net.1, ${TEST_NAME#*.}
MTU = 1380
EOF
}

peer_section() {
  local key=$1 allowed=$2 endpoint=$3
  cat <<EOF

[Peer]
PublicKey = $key
AllowedIPs = $allowed
Endpoint = $endpoint
PersistentKeepalive = 5
EOF
}

client_conf() {
  local endpoint=$1 net=$2 allowed=${3:-0.0.0.0/0, ::/0}
  client_interface "$net"
  peer_section "$(cat "$dir/peer.pub")" "$allowed" "$endpoint"
}

up() {
  local ns=$1 net=$3 peer=$1-peer interface=ztwg$3 pid
  dir=$(realpath -m "$2")
  down "$ns"
  trap 'echo "peer.sh: setting up failed; removing what was made" >&2; down "$ns"' ERR
  trap 'trap - ERR; echo "peer.sh: interrupted; removing what was made" >&2; down "$ns"; exit 130' INT TERM
  mkdir -p "$dir"
  namespace_exists "$ns" || ip netns add "$ns"
  ip netns add "$peer"
  ip -n "$ns" link set lo up
  ip -n "$peer" link set lo up

  uplink "$ns" zt-peer zt-host 200 "$net"
  uplink "$ns" zt-peer2 zt-host2 203 "$net"
  ip -n "$ns" route add default via "10.200.$net.2"
  ip -n "$ns" -6 route add default via "fd00:200:$net::2"
  ip -n "$peer" addr add "10.202.$net.1/32" dev lo
  ip -n "$peer" addr add "fd00:202:$net::1/128" dev lo nodad
  ip -n "$peer" addr add "10.204.$net.1/32" dev lo
  ip -n "$peer" addr add "fd00:204:$net::1/128" dev lo nodad

  # Local delivery is looked up before everything else; moving it behind a
  # rule that refuses the veth makes the tunnel addresses tunnel-only.
  local family
  for family in 4 6; do
    ip -n "$peer" "-$family" rule add pref 100 lookup local
    ip -n "$peer" "-$family" rule del pref 0
  done
  local veth
  for veth in zt-host zt-host2; do
    ip -n "$peer" -4 rule add pref 10 iif "$veth" to "10.201.$net.0/24" prohibit
    ip -n "$peer" -6 rule add pref 10 iif "$veth" to "fd00:201:$net::/64" prohibit
  done
  # The converse, as a careful server has it: its own WireGuard port is not
  # reached through the tunnel. While a client has no route to the endpoint
  # (after a switch of uplink, until its daemon re-checks), the client's
  # WireGuard packets follow its split routes into the tunnel; without this,
  # those that arrive once the route is back make the peer take the client's
  # tunnel address for its endpoint, and the tunnel is dead until the next
  # handshake.
  ip -n "$peer" -4 rule add pref 11 iif "$interface" to "10.202.$net.1" prohibit
  ip -n "$peer" -6 rule add pref 11 iif "$interface" to "fd00:202:$net::1" prohibit

  (umask 077 && "$WG" genkey >"$dir/peer.key" && "$WG" genkey >"$dir/client.key")
  "$WG" pubkey <"$dir/peer.key" >"$dir/peer.pub"
  "$WG" pubkey <"$dir/client.key" >"$dir/client.pub"

  pid=$(start_wireguard_go "$peer" "$interface")
  nsenter --target "$pid" --mount --net "$WG" set "$interface" listen-port "$PORT" \
    private-key "$dir/peer.key" peer "$(cat "$dir/client.pub")" \
    allowed-ips "10.201.$net.2/32,fd00:201:$net::2/128"
  ip -n "$peer" addr add "10.201.$net.1/24" dev "$interface"
  ip -n "$peer" addr add "fd00:201:$net::1/64" dev "$interface" nodad
  ip -n "$peer" link set "$interface" up

  # Without --bind-interfaces dnsmasq answers only queries that arrived on
  # the listed interface.
  ip netns exec "$peer" dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --interface="$interface" \
    --address="/$TEST_NAME/10.201.$net.1" --address="/$TEST_NAME/fd00:201:$net::1" \
    --pid-file="$dir/dnsmasq.pid" --log-facility="$dir/dnsmasq.log" --user=root

  client_conf "10.202.$net.1:$PORT" "$net" >"$dir/client.conf"
  client_conf "[fd00:202:$net::1]:$PORT" "$net" >"$dir/client6.conf"
  client_conf "10.202.$net.1:$PORT" "$net" "10.201.$net.0/24, fd00:201:$net::/64" >"$dir/split.conf"
  trap - ERR INT TERM
  cat <<EOF
peer up: sandbox namespace $ns, peer namespace $peer
  uplinks: zt-peer via 10.200.$net.2 fd00:200:$net::2 (default), zt-peer2 via 10.203.$net.2 fd00:203:$net::2
  tunnel peer 10.201.$net.1 fd00:201:$net::1, name $TEST_NAME
  client configurations: $dir/client.conf $dir/client6.conf
EOF
}

# Peer K (2 or 3) of "more": a namespace behind a veth pair from the first
# peer's, which routes for it.
extra_peer() {
  local ns=$1 net=$2 k=$3 router=$1-peer peer=$1-peer$3 interface=ztwg$2 pid
  ip netns add "$peer"
  ip -n "$peer" link set lo up
  ip -n "$router" link add "zt-peer$k" type veth peer name zt-up netns "$peer"
  ip -n "$router" addr add "10.21$k.$net.1/24" dev "zt-peer$k"
  ip -n "$peer" addr add "10.21$k.$net.2/24" dev zt-up
  ip -n "$router" link set "zt-peer$k" up
  ip -n "$peer" link set zt-up up
  ip -n "$peer" route add default via "10.21$k.$net.1"
  # As the first peer keeps its own port: what a tunnel to it carries never
  # reaches another peer's endpoint, so a client without a host route to this
  # peer cannot reach it through the first one by mistake.
  ip -n "$router" -4 rule add pref 12 iif "ztwg$net" to "10.21$k.$net.0/24" prohibit

  (umask 077 && "$WG" genkey >"$dir/peer$k.key")
  "$WG" pubkey <"$dir/peer$k.key" >"$dir/peer$k.pub"
  pid=$(start_wireguard_go "$peer" "$interface")
  nsenter --target "$pid" --mount --net "$WG" set "$interface" listen-port "$PORT" \
    private-key "$dir/peer$k.key" peer "$(cat "$dir/client.pub")" allowed-ips "10.201.$net.2/32"
  ip -n "$peer" addr add "10.22$k.$net.1/32" dev "$interface"
  ip -n "$peer" link set "$interface" up
  ip -n "$peer" route add "10.201.$net.2/32" dev "$interface"
}

more() {
  local ns=$1 net=$3 k
  dir=$(realpath -m "$2")
  namespace_exists "$ns-peer" || { echo "peer.sh: no peer in $ns-peer; \"up\" comes first" >&2; exit 2; }
  trap 'echo "peer.sh: setting up failed; removing what was made" >&2; down "$ns"' ERR
  trap 'trap - ERR; echo "peer.sh: interrupted; removing what was made" >&2; down "$ns"; exit 130' INT TERM
  ip netns exec "$ns-peer" sysctl -qw net.ipv4.ip_forward=1
  for k in 2 3; do
    extra_peer "$ns" "$net" "$k"
  done
  {
    client_interface "$net"
    peer_section "$(cat "$dir/peer.pub")" "0.0.0.0/0, ::/0" "10.202.$net.1:$PORT"
    for k in 2 3; do
      peer_section "$(cat "$dir/peer$k.pub")" "10.22$k.$net.1/32" "10.21$k.$net.2:$PORT"
    done
  } >"$dir/multi.conf"
  trap - ERR INT TERM
  cat <<EOF
peers 2 and 3 up in $ns-peer2 and $ns-peer3
  endpoints 10.212.$net.2 10.213.$net.2, tunnel addresses 10.222.$net.1 10.223.$net.1
  client configuration: $dir/multi.conf
EOF
}

case ${1-} in
  up)
    [[ $# -ge 3 && $# -le 4 ]] || usage
    check_name "$2"
    net=${4-0}
    [[ $net =~ ^[0-9]{1,3}$ ]] && ((net <= 255)) || usage
    up "$2" "$3" "$net"
    ;;
  more)
    [[ $# -eq 4 && $4 =~ ^[0-9]{1,3}$ ]] && (($4 <= 255)) || usage
    check_name "$2"
    more "$2" "$3" "$4"
    ;;
  switch)
    [[ $# -eq 3 && $3 =~ ^[0-9]{1,3}$ ]] && (($3 <= 255)) || usage
    check_name "$2"
    switch "$2" "$3"
    ;;
  down)
    [[ $# -eq 2 ]] || usage
    check_name "$2"
    down "$2"
    ;;
  *) usage ;;
esac

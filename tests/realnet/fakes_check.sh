#!/bin/bash
# Checks the working fakes against the macOS behaviour they stand for: exact
# output, exit statuses, the refusals, and that the change really happened.
# Run as root on the host; it enters a sandbox of its own (private network
# namespace, /dev/net/tun) and prints "N passed, M failed".
#
#   tests/realnet/fakes_check.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${1-} != --inside ]]; then
  dir=$(mktemp -d /tmp/zt-fakes-check.XXXXXX)
  trap 'rm -rf "$dir"' EXIT
  "$here/prepare-sandbox.sh" "$dir/sandbox" 10.1.0.53 >/dev/null
  "$here/../sandbox/enter.sh" --dir "$dir/sandbox" --fakes "$here/fakes" --real-wireguard --tun \
    --ro-bind "$here/fakes_check.sh" /check.sh -- /bin/bash /check.sh --inside
  exit
fi

passed=0 failed=0
# expect NAME STATUS STDOUT STDERR -- COMMAND...
expect() {
  local name=$1 status=$2 out=$3 err=$4 actual_out actual_err actual_status
  shift 5
  actual_out=$("$@" 2>/tmp/err)
  actual_status=$?
  actual_err=$(cat /tmp/err)
  if [[ $actual_status == "$status" && $actual_out == "$out" && $actual_err == "$err" ]]; then
    ((++passed))
  else
    ((++failed))
    printf 'FAIL %s\n  status %s (want %s)\n  stdout %q\n  want   %q\n  stderr %q\n  want   %q\n' \
      "$name" "$actual_status" "$status" "$actual_out" "$out" "$actual_err" "$err"
  fi
}
# Polls (200 times, 10 s at least) for COMMAND... to succeed: for effects
# that come a moment after the command that causes them.
eventually() {
  for _ in $(seq 200); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}
# holds NAME COMMAND...: the command succeeds (used to check real effects).
holds() {
  local name=$1
  shift
  if "$@" >/dev/null 2>&1; then ((++passed)); else ((++failed)); echo "FAIL $name"; fi
}

ip link set lo up
# A veth pair stands for en0: the sandbox kernel may lack the dummy driver.
ip link add dummy0 type veth peer name dummy1
ip link set dummy1 up
ip link set dummy0 up
ip addr add 10.1.0.1/24 dev dummy0
ip addr add fd00:1::1/64 dev dummy0 nodad

# ---- route ----
expect "get default without one" 0 "" "route: writing to routing socket: not in table" -- route -n get default
expect "get an address without a route" 0 "" "route: writing to routing socket: not in table" -- route -n get 10.9.9.9
ip route add default via 10.1.0.2
expect "get default" 0 "   route to: default
destination: default
       mask: default
    gateway: 10.1.0.2
  interface: dummy0
      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>
 recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire
       0         0         0         0         0         0      1500         0" "" -- route -n get default
ip -6 route add default via fe80::1 dev dummy0
expect "get -inet6 default, link-local gateway" 0 "   route to: ::
destination: ::
       mask: default
    gateway: fe80::1%dummy0
  interface: dummy0
      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>
 recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire
       0         0         0         0         0         0      1500         0" "" -- route -n get -inet6 default

expect "get an address that only the default route covers" 0 "   route to: 10.9.9.9
destination: default
       mask: default
    gateway: 10.1.0.2
  interface: dummy0
      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>
 recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire
       0         0         0         0         0         0      1500         0" "" -- route -n get 10.9.9.9
expect "add host" 0 "add host 10.9.9.9: gateway 10.1.0.2" "" -- route -nq add -host 10.9.9.9 10.1.0.2
holds "host route made" bash -c 'ip route show 10.9.9.9 | grep -q "via 10.1.0.2"'
expect "get a host route's address" 0 "   route to: 10.9.9.9
destination: 10.9.9.9
    gateway: 10.1.0.2
  interface: dummy0
      flags: <UP,GATEWAY,HOST,DONE,STATIC>
 recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire
       0         0         0         0         0         0      1500         0" "" -- route -n get 10.9.9.9
expect "add host twice" 0 "add host 10.9.9.9: gateway 10.1.0.2: File exists" \
  "route: writing to routing socket: File exists" -- route -nq add -host 10.9.9.9 10.1.0.2
expect "delete host" 0 "delete host 10.9.9.9" "" -- route -nq delete -host 10.9.9.9
expect "delete host twice" 0 "delete host 10.9.9.9: not in table" \
  "route: writing to routing socket: not in table" -- route -nq delete -host 10.9.9.9
expect "add -inet6 host via scoped gateway" 0 "add host fd00:9::9: gateway fe80::1%dummy0" "" -- \
  route -nq add -inet6 -host fd00:9::9 fe80::1%dummy0
holds "inet6 host route made" bash -c 'ip -6 route show fd00:9::9 | grep -q "via fe80::1 dev dummy0"'
expect "delete -inet6 host" 0 "delete host fd00:9::9" "" -- route -nq delete -inet6 -host fd00:9::9
expect "add net to interface" 0 "add net 0.0.0.0: gateway dummy0" "" -- route -nq add -net 0.0.0.0/1 -interface dummy0
holds "net route made" bash -c 'ip route show 0.0.0.0/1 | grep -q "dev dummy0"'
# A split route of the tunnel covers an address whose host route is gone:
# macOS answers with that route, not "not in table".
expect "get an address that a split route to an interface covers" 0 "   route to: 10.9.9.9
destination: default
       mask: 128.0.0.0
  interface: dummy0
      flags: <UP,DONE,STATIC>
 recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire
       0         0         0         0         0         0      1500         0" "" -- route -n get 10.9.9.9
expect "add inet6 net to interface" 0 "add net ::: gateway dummy0" "" -- route -nq add -inet6 ::/1 -interface dummy0
holds "inet6 net route made" bash -c 'ip -6 route show ::/1 | grep -q "dev dummy0"'
expect "get an inet6 address that a split route covers" 0 "   route to: 2001:db8::9
destination: ::
       mask: 8000::
  interface: dummy0
      flags: <UP,DONE,STATIC>
 recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire
       0         0         0         0         0         0      1500         0" "" -- route -n get -inet6 2001:db8::9
expect "add the upper split route" 0 "add net 128.0.0.0: gateway dummy0" "" -- \
  route -nq add -net 128.0.0.0/1 -interface dummy0
expect "get an address of the upper half" 0 "   route to: 203.0.113.7
destination: 128.0.0.0
       mask: 128.0.0.0
  interface: dummy0
      flags: <UP,DONE,STATIC>
 recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire
       0         0         0         0         0         0      1500         0" "" -- route -n get 203.0.113.7
# Without -host, an address whose classful host part is zero is a network
# (route.c getaddr, inet_makenetandmask): only a route of exactly it answers.
expect "add a host route to a network's first address" 0 "add host 203.0.113.0: gateway 10.1.0.2" "" -- \
  route -nq add -host 203.0.113.0 10.1.0.2
expect "get a network's first address without -host" 0 "" "route: writing to routing socket: not in table" -- \
  route -n get 203.0.113.0
expect "get a network's first address with -host" 0 "   route to: 203.0.113.0
destination: 203.0.113.0
    gateway: 10.1.0.2
  interface: dummy0
      flags: <UP,GATEWAY,HOST,DONE,STATIC>
 recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire
       0         0         0         0         0         0      1500         0" "" -- route -n get -host 203.0.113.0
expect "get an IPv6 global network's first address without -host" 0 "" \
  "route: writing to routing socket: not in table" -- route -n get -inet6 2001:db8::
expect "get an IPv6 global network's first address with -host" 0 "   route to: 2001:db8::
destination: ::
       mask: 8000::
  interface: dummy0
      flags: <UP,DONE,STATIC>
 recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire
       0         0         0         0         0         0      1500         0" "" -- route -n get -inet6 -host 2001:db8::
expect "delete a host route to a network's first address" 0 "delete host 203.0.113.0" "" -- \
  route -nq delete -host 203.0.113.0
expect "missing interface" 68 "" "route: bad address: utun9" -- route -nq add -net 0.0.0.0/1 -interface utun9
expect "bad host" 68 "" "route: bad address: 10.9.9.300" -- route -nq add -host 10.9.9.300 10.1.0.2
expect "IPv6 host without -inet6" 68 "" "route: bad address: fd00::1" -- route -nq add -host fd00::1 10.1.0.2
expect "bad gateway" 68 "" "route: bad address: gw.example" -- route -nq add -host 10.9.9.9 gw.example
expect "prefix on a host" 68 "" "route: bad address: 10.9.9.9/32" -- route -nq add -host 10.9.9.9/32 10.1.0.2
expect "prefix too long" 68 "" "route: bad address: ::/129" -- route -nq add -inet6 ::/129 -interface dummy0
usage="usage: route [-dnqtv] command [[modifiers] args]"
expect "unknown flag" 64 "" "$usage" -- route -x get default
expect "no command" 64 "" "$usage" -- route -nq
expect "add without gateway" 64 "" "$usage" -- route -nq add -host 10.9.9.9

# ---- ifconfig ----
expect "missing interface" 1 "" "ifconfig: interface utun9 does not exist" -- ifconfig utun9 mtu 1380 up
expect "inet alias" 0 "" "" -- ifconfig dummy0 inet 10.5.0.2/32 10.5.0.2 alias
holds "inet alias kept the first address" bash -c 'ip -4 addr show dev dummy0 | grep -q 10.1.0.1/24'
holds "inet alias added" bash -c 'ip -4 addr show dev dummy0 | grep -q 10.5.0.2/32'
expect "bad inet address" 1 "" "ifconfig: 10.5.0.300/32: bad value" -- ifconfig dummy0 inet 10.5.0.300/32 10.5.0.2 alias
expect "bad destination" 1 "" "ifconfig: 10.5.0: bad value" -- ifconfig dummy0 inet 10.5.0.2/32 10.5.0 alias
expect "inet6 add" 0 "" "" -- ifconfig dummy0 inet6 add fd00:5::2
holds "inet6 /64 by default" bash -c 'ip -6 addr show dev dummy0 | grep -q fd00:5::2/64'
expect "inet6 add with prefix" 0 "" "" -- ifconfig dummy0 inet6 add fd00:6::2/128
holds "inet6 prefix kept" bash -c 'ip -6 addr show dev dummy0 | grep -q fd00:6::2/128'
expect "bad inet6 address" 1 "" "ifconfig: fd00:5::zz: bad value" -- ifconfig dummy0 inet6 add fd00:5::zz
expect "mtu up" 0 "" "" -- ifconfig dummy0 mtu 1380 up
holds "mtu set" bash -c 'ip link show dev dummy0 | grep -q "mtu 1380"'
expect "bad mtu" 1 "" "ifconfig: abc: bad value" -- ifconfig dummy0 mtu abc up

# ---- networksetup ----
expect "list" 0 "An asterisk (*) denotes that a network service is disabled.
Wi-Fi
USB 10/100/1000 LAN
*Thunderbolt Bridge" "" -- networksetup -listallnetworkservices
expect "get automatic" 0 "There aren't any DNS Servers set on Wi-Fi." "" -- networksetup -getdnsservers Wi-Fi
expect "set two" 0 "" "" -- networksetup -setdnsservers Wi-Fi 10.201.0.1 fd00:201::1
expect "get two" 0 "10.201.0.1
fd00:201::1" "" -- networksetup -getdnsservers Wi-Fi
holds "first service's servers in resolv.conf" bash -c \
  'grep -q "^nameserver 10.201.0.1$" /etc/resolv.conf && grep -q "^nameserver fd00:201::1$" /etc/resolv.conf'
expect "set another service" 0 "" "" -- networksetup -setdnsservers "USB 10/100/1000 LAN" 10.9.0.1
holds "other service leaves resolv.conf alone" bash -c '! grep -q 10.9.0.1 /etc/resolv.conf'
expect "Empty" 0 "" "" -- networksetup -setdnsservers Wi-Fi Empty
holds "Empty restores the DHCP servers" bash -c \
  'grep -q "^nameserver 10.1.0.53$" /etc/resolv.conf && ! grep -q 10.201.0.1 /etc/resolv.conf'
not_valid="** Error: The parameters were not valid."
expect "unknown service" 4 "Ethernet 9 is not a recognized network service.
$not_valid" "" -- networksetup -setdnsservers "Ethernet 9" 10.201.0.1
expect "bad server" 4 "$not_valid" "" -- networksetup -setdnsservers Wi-Fi 10.201.0
expect "no server" 4 "$not_valid" "" -- networksetup -setdnsservers Wi-Fi
expect "get own search domain" 0 "home.arpa" "" -- networksetup -getsearchdomains Wi-Fi
expect "get no search domains" 0 "There aren't any Search Domains set on USB 10/100/1000 LAN." "" -- \
  networksetup -getsearchdomains "USB 10/100/1000 LAN"
expect "set two search domains" 0 "" "" -- networksetup -setsearchdomains Wi-Fi corp.example lab
expect "get two search domains" 0 "corp.example
lab" "" -- networksetup -getsearchdomains Wi-Fi
holds "first service's search domains in resolv.conf" grep -q "^search corp.example lab$" /etc/resolv.conf
holds "search domains leave the servers alone" grep -q "^nameserver 10.1.0.53$" /etc/resolv.conf
expect "search domains of another service" 0 "" "" -- networksetup -setsearchdomains "USB 10/100/1000 LAN" x.example
holds "other service's search domains leave resolv.conf alone" bash -c '! grep -q x.example /etc/resolv.conf'
expect "search domains Empty" 0 "" "" -- networksetup -setsearchdomains Wi-Fi Empty
holds "Empty removes the search line" bash -c '! grep -q "^search" /etc/resolv.conf'
expect "search domains of an unknown service" 4 "Ethernet 9 is not a recognized network service.
$not_valid" "" -- networksetup -setsearchdomains "Ethernet 9" corp.example
expect "bad search domain" 4 "$not_valid" "" -- networksetup -setsearchdomains Wi-Fi corp_example
expect "search domain as an option" 4 "$not_valid" "" -- networksetup -setsearchdomains Wi-Fi -corp
expect "no search domain" 4 "$not_valid" "" -- networksetup -setsearchdomains Wi-Fi
expect "search domains of no service" 4 "$not_valid" "" -- networksetup -getsearchdomains

# ---- wireguard-go, pkill, chown ----
expect "wrong interface name" 1 "" "Failed to create TUN device: Interface name must be utun[0-9]*" -- \
  /usr/local/bin/wireguard-go wg0
expect "first utun" 0 "" "" -- env WG_TUN_NAME_FILE=/tmp/name0 /usr/local/bin/wireguard-go utun
expect "second utun" 0 "" "" -- env WG_TUN_NAME_FILE=/tmp/name1 /usr/local/bin/wireguard-go utun
holds "name files" bash -c '[[ $(cat /tmp/name0) == utun0 && $(cat /tmp/name1) == utun1 ]]'
holds "name file mode 0400" bash -c '[[ $(stat -c %a /tmp/name0) == 400 ]]'
holds "wg answers at once" wg show utun1 dump
expect "pkill" 0 "" "" -- pkill -f wireguard-go
# pkill only signals; wireguard-go ends, and takes its interface with it, a moment later.
holds "interfaces gone" eventually bash -c '! ip link show dev utun0 && ! ip link show dev utun1'
holds "wireguard-go ended" eventually bash -c '! pgrep -x wireguard-go'
expect "pkill without a match" 1 "" "" -- pkill -f wireguard-go
holds "chown root:admin fails as on Linux" bash -c '! chown root:admin /tmp/name0'

# ---- route -n monitor ----
# The message of the monitor's output in $1 that holds the line $2, its date
# written DATE; polled for, since the monitor prints as the kernel reports.
message() {
  local found=''
  for _ in $(seq 200); do
    found=$(awk -v want="$2" 'BEGIN { RS = "" }
      { n = split($0, lines, "\n"); for (i = 1; i <= n; i++) if (lines[i] == want) { print; exit } }' "$1")
    [[ -n $found ]] && break
    sleep 0.05
  done
  sed -E 's/ on [A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}$/ on DATE/' <<<"$found"
}
monitors() { pgrep -f '^/usr/sbin/ip -o monitor' >/dev/null; }
# Changes the MTU of dummy1 until the monitor in $1 has reported a change of
# it: from then on the monitor has surely subscribed.
prime() {
  local mtu=1400
  for _ in $(seq 100); do
    ip link set dev dummy1 mtu $((++mtu))
    grep -q '^RTM_IFINFO' "$1" && return 0
    sleep 0.1
  done
  return 1
}

expect "monitor takes no arguments" 64 "" "$usage" -- route -n monitor -inet
route -n monitor >>/tmp/monitor &
monitor=$!
disown "$monitor"  # its kill below is expected, not news
holds "monitor subscribes" prime /tmp/monitor
: >/tmp/monitor
index1=$(ip -o link show dev dummy1 | cut -d: -f1)
ip link set dev dummy1 down
expect "monitor: link down" 0 "got message of size 112 on DATE
RTM_IFINFO: iface status change: len 112, if# $index1, flags:<BROADCAST,MULTICAST>" "" -- \
  message /tmp/monitor "RTM_IFINFO: iface status change: len 112, if# $index1, flags:<BROADCAST,MULTICAST>"
ip link set dev dummy1 up
ip route add 10.9.9.8 via 10.1.0.2
expect "monitor: host route added" 0 "got message of size 124 on DATE
RTM_ADD: Add Route: len 124, pid: 0, seq 0, errno 0, flags:<UP,GATEWAY,HOST,DONE,STATIC>
locks:  inits: 
sockaddrs: <DST,GATEWAY>
 10.9.9.8 10.1.0.2" "" -- message /tmp/monitor " 10.9.9.8 10.1.0.2"
ip route del 10.9.9.8
expect "monitor: host route deleted" 0 "got message of size 124 on DATE
RTM_DELETE: Delete Route: len 124, pid: 0, seq 0, errno 0, flags:<GATEWAY,HOST,DONE,STATIC>
locks:  inits: 
sockaddrs: <DST,GATEWAY>
 10.9.9.8 10.1.0.2" "" -- message /tmp/monitor "RTM_DELETE: Delete Route: len 124, pid: 0, seq 0, errno 0, flags:<GATEWAY,HOST,DONE,STATIC>"
ip -6 route add fd00:8::/32 dev dummy0
expect "monitor: inet6 net route to an interface" 0 "got message of size 168 on DATE
RTM_ADD: Add Route: len 168, pid: 0, seq 0, errno 0, flags:<UP,DONE,STATIC>
locks:  inits: 
sockaddrs: <DST,GATEWAY,NETMASK>
 fd00:8:: dummy0 ffff:ffff::" "" -- message /tmp/monitor " fd00:8:: dummy0 ffff:ffff::"
ip route replace default via 10.1.0.3
expect "monitor: default route" 0 "got message of size 140 on DATE
RTM_ADD: Add Route: len 140, pid: 0, seq 0, errno 0, flags:<UP,GATEWAY,DONE,STATIC>
locks:  inits: 
sockaddrs: <DST,GATEWAY,NETMASK>
 default 10.1.0.3 default" "" -- message /tmp/monitor " default 10.1.0.3 default"
ip addr add 10.7.0.1/20 dev dummy0
expect "monitor: address added" 0 "got message of size 72 on DATE
RTM_NEWADDR: address being added to iface: len 72, metric 0, flags:<UP>
sockaddrs: <NETMASK,IFP,IFA>
 255.255.240.0 dummy0 10.7.0.1" "" -- message /tmp/monitor " 255.255.240.0 dummy0 10.7.0.1"
ip addr del 10.7.0.1/20 dev dummy0
holds "monitor: address removed" eventually grep -q '^RTM_DELADDR: address being removed from iface: len 72' /tmp/monitor
expect "pkill -f wireguard-go spares the monitor" 1 "" "" -- pkill -f wireguard-go
holds "monitor still running" kill -0 "$monitor"
kill -KILL "$monitor"

# A reader that goes away ends the monitor at its next message: by SIGPIPE,
# or by the failed write where SIGPIPE is ignored.
reader_leaves() {
  rm -f /tmp/monitor.status
  { "$@"; echo $? >/tmp/monitor.status; } | head -c 1 >/dev/null &
  local mtu=1400
  for _ in $(seq 100); do
    [[ -s /tmp/monitor.status ]] && ! monitors && return 0
    ip link set dev dummy1 mtu $((++mtu))
    sleep 0.1
  done
  return 1
}
holds "monitor ends when its reader goes away" reader_leaves route -n monitor
holds "by SIGPIPE" grep -qx 141 /tmp/monitor.status
holds "monitor ends when its reader goes away, SIGPIPE ignored" reader_leaves \
  bash -c "trap '' PIPE; exec route -n monitor"
holds "by the failed write" grep -qx 1 /tmp/monitor.status

# Killed while nothing changes (the MTU changes of priming bring no further
# messages), the monitor still takes its ip monitor with it.
: >/tmp/monitor
route -n monitor >>/tmp/monitor &
monitor=$!
disown "$monitor"  # its kill below is expected, not news
holds "monitor subscribes again" prime /tmp/monitor
kill -KILL "$monitor"
holds "a killed monitor leaves no ip monitor behind" eventually bash -c '! pgrep -f "^/usr/sbin/ip -o monitor"'

echo "$passed passed, $failed failed"
((failed == 0))

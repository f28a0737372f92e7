#!/bin/bash
# Lays out the working fakes in a sandbox directory for tests/sandbox/enter.sh:
#
#   prepare-sandbox.sh DIR [DHCP_DNS [SEARCH]]
#
# DIR/local-bin/wireguard-go  the wrapper (/usr/local/bin inside, found by the
#                             daemon's tool lookup before Debian's)
# DIR/var-run/netsetup/services  three network services, the first one (Wi-Fi)
#                             with DHCP_DNS (default 10.200.0.2) from DHCP and
#                             the search domain SEARCH (default home.arpa)
# DIR/resolv.conf             what the first service resolves with now
# DIR/harness/realnet/        the working fakes, and in DIR/harness/behaviour/ a
#                             behaviour per tool that hands over to them
# Then either of
#   enter.sh --dir DIR --fakes tests/realnet/fakes --real-wireguard --tun --netns NS -- ...
#   enter.sh --dir DIR --real-wireguard --tun --netns NS -- ...
# makes the daemon's commands really happen; the second also records them in
# /harness/commands, as the recording fakes always do.
set -euo pipefail
[[ $# -ge 1 && $# -le 3 ]] || { echo "usage: prepare-sandbox.sh DIR [DHCP_DNS [SEARCH]]" >&2; exit 2; }
dir=$1 dhcp_dns=${2:-10.200.0.2} search=${3:-home.arpa}
here=$(cd "$(dirname "$0")" && pwd)

mkdir -p "$dir/local-bin" "$dir/var-run/netsetup" "$dir/harness/realnet" "$dir/harness/behaviour"
install -m 0755 "$here/fakes/wireguard-go" "$dir/local-bin/wireguard-go"
install -m 0755 "$here"/fakes/{route,ifconfig,networksetup,pkill,chown} "$dir/harness/realnet/"
install -m 0644 "$here/fakes/lib.sh" "$dir/harness/realnet/"
for tool in route ifconfig networksetup pkill chown; do
  printf 'exec /harness/realnet/%s "$@"\n' "$tool" >"$dir/harness/behaviour/$tool"
done
cat >"$dir/var-run/netsetup/services" <<SERVICES
# ENABLED|NAME|DHCP SERVERS|MANUAL SERVERS|SEARCH DOMAINS
yes|Wi-Fi|$dhcp_dns||$search
yes|USB 10/100/1000 LAN|||
no|Thunderbolt Bridge|||
SERVICES
printf '# Wi-Fi (networksetup fake)\nnameserver %s\nsearch %s\noptions timeout:1 attempts:2\n' "$dhcp_dns" "$search" \
  >"$dir/resolv.conf"

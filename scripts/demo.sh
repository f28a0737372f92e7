#!/usr/bin/env bash
# The main job: the unchanged daemon brings a real WireGuard tunnel up inside a
# bubblewrap sandbox, towards a peer in a network namespace of its own, first
# with an IPv4 endpoint, then with an IPv6 one. Half-way through each, the
# sandbox moves to its second uplink and the tunnel follows it. Prints the
# transcript, each run ending with the daemon's log of it; removes everything it
# made on exit, also when interrupted. Then the same with three peers, each in
# a namespace of its own, and with a split tunnel that routes only the peer's
# subnets into the tunnel. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build zeltovpn-helper zeltovpnctl >/dev/null
echo "=== IPv4 endpoint ==="
tests/realnet/flow.sh build
echo
echo "=== IPv6 endpoint ==="
tests/realnet/flow.sh --ipv6 build
echo
echo "=== three peers ==="
tests/realnet/flow.sh --multi build
echo
echo "=== split tunnel: only the peer's subnets through the tunnel ==="
tests/realnet/flow.sh --split build

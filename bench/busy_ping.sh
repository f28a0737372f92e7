#!/usr/bin/env bash
# "ping" latency while the daemon's work runs, for one or more daemon
# binaries in one run (the current build beside an earlier one):
#   (a) a re-check whose networksetup query hangs to its bound;
#   (b) re-checks of a tunnel with 64 peers, one routing message after another.
# Each case runs the daemon in the sandbox of tests/sandbox with the
# recording fakes, sends routing messages to its monitor and pings it for
# SECONDS seconds from outside. Needs root.
#
#   bench/busy_ping.sh [--seconds N] NAME=DAEMON [NAME=DAEMON...]
#
# Prints one line per daemon and case: "name case pings p50_ms p99_ms max_ms".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=8
if [[ ${1-} == --seconds ]]; then seconds=$2; shift 2; fi
(($#)) || { echo "usage: $0 [--seconds N] NAME=DAEMON [NAME=DAEMON...]" >&2; exit 2; }
((EUID == 0)) || { echo "bench/busy_ping.sh: needs root for the sandbox" >&2; exit 1; }

work=$(mktemp -d /tmp/zelto-busy.XXXXXX)
sandbox=
cleanup() {
  [[ -n $sandbox ]] && kill "$sandbox" 2>/dev/null && wait "$sandbox" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# One request line, its reply; the latency in ms on standard error.
python_client=$(cat <<'PY'
import socket, sys, time
path, seconds, request = sys.argv[1], float(sys.argv[2]), sys.argv[3].encode()
def ask(line):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path); s.sendall(line); s.shutdown(socket.SHUT_WR)
    reply = b""
    while True:
        chunk = s.recv(65536)
        if not chunk: break
        reply += chunk
    s.close()
    return reply
if request != b"ping\n":
    sys.stdout.write(ask(request).decode()); sys.exit(0)
times = []
end = time.monotonic() + seconds
while time.monotonic() < end:
    t = time.monotonic(); assert ask(request) == b'{"ok":true}\n'; times.append((time.monotonic() - t) * 1000)
    time.sleep(0.02)
times.sort()
pick = lambda q: times[min(len(times) - 1, int(q * len(times)))]
print(len(times), "%.2f" % pick(0.5), "%.2f" % pick(0.99), "%.2f" % times[-1])
PY
)
ask() { python3 -c "$python_client" "$box/var-run/zeltovpn-helper.sock" "$@"; }

# The sandbox's fakes: a Mac with two services, wg listing the peers of
# /harness/wg-endpoints, networksetup hanging on one query while
# /harness/hang exists.
prepare() {
  box=$work/box.$1
  mkdir -p "$box"/{harness/behaviour,harness/dns,homebrew-bin,bin}
  cp "$root/tests/fakes/record" "$box/homebrew-bin/wg"
  cp "$root/tests/fakes/record" "$box/homebrew-bin/wireguard-go"
  printf 'printf '"'"'utun7\\n'"'"' >"$WG_TUN_NAME_FILE"\n' >"$box/harness/behaviour/wireguard-go"
  printf '[ "$1 $3" = "show endpoints" ] && cat /harness/wg-endpoints\ntrue\n' >"$box/harness/behaviour/wg"
  { echo '[ -f /harness/hang ] && [ "$1 $2" = "-getdnsservers Wi-Fi" ] && exec sleep 600'
    echo '. /fakes/networksetup-store'; } >"$box/harness/behaviour/networksetup"
  echo '. /fakes/route-table' >"$box/harness/behaviour/route"
  printf 'Wi-Fi\nUSB 10/100 LAN\n' >"$box/harness/services"
  : >"$box/harness/dns/Wi-Fi"
  printf '192.0.2.53\n' >"$box/harness/dns/USB 10_100 LAN"
  cp "$2" "$box/bin/zeltovpn-helper"
}

start() {
  "$root/tests/sandbox/enter.sh" --dir "$box" --ro-bind "$box/bin" /bench -- /bench/zeltovpn-helper \
    >"$box/daemon.log" 2>&1 &
  sandbox=$!
  for _ in $(seq 200); do [[ -S $box/var-run/zeltovpn-helper.sock ]] && return 0; sleep 0.05; done
  echo "no socket" >&2; return 1
}
stop() { kill "$sandbox"; wait "$sandbox" 2>/dev/null || true; sandbox=; }

up_request() { python3 -c 'import sys; print("up " + sys.stdin.read().replace("\n", "\\n"))'; }

# Routing messages every half second while the pings run.
events_meanwhile() {
  for _ in $(seq $((seconds * 2))); do
    echo 'RTM_ADD: Add Route: len 172, pid: 240, seq 1, errno 0, flags:<UP,GATEWAY,DONE,STATIC>' >>"$box/harness/route-events"
    sleep 0.5
  done
}

case_hung_networksetup() {
  prepare hung "$1"; start
  echo 'cHVibGlj	203.0.113.7:51820' >"$box/harness/wg-endpoints"
  printf '[Interface]\nPrivateKey = cHJpdmF0ZQ==\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\n[Peer]\nPublicKey = cHVibGlj\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.7:51820\n' |
    up_request | { read -r line; ask 0 "$line"$'\n' >/dev/null; }
  touch "$box/harness/hang"
  events_meanwhile & local events=$!
  echo "$name hung_networksetup $(ask "$seconds" ping$'\n')"
  wait "$events"; stop
}

case_64_peers() {
  prepare peers "$1"; start
  local conf='[Interface]\nPrivateKey = cHJpdmF0ZQ==\nAddress = 10.8.0.2/32\n' i key
  : >"$box/harness/wg-endpoints"
  for i in $(seq 64); do
    key=$(printf 'peer%02d' "$i" | base64)
    conf+="[Peer]\nPublicKey = $key\nAllowedIPs = $([[ $i == 1 ]] && echo 0.0.0.0/0 || echo "10.9.$i.0/24")\nEndpoint = 198.51.100.$i:51820\n"
    printf '%s\t198.51.100.%s:51820\n' "$key" "$i" >>"$box/harness/wg-endpoints"
  done
  printf "$conf" | up_request | { read -r line; ask 0 "$line"$'\n' >/dev/null; }
  events_meanwhile & local events=$!
  echo "$name 64_peers $(ask "$seconds" ping$'\n')"
  wait "$events"; stop
}

for named in "$@"; do
  name=${named%%=*}
  case_hung_networksetup "$(realpath "${named#*=}")"
  case_64_peers "$(realpath "${named#*=}")"
done

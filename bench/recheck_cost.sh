#!/usr/bin/env bash
# The cost of a re-check that finds every endpoint host route as recorded,
# for 1, 8 and 64 peers, with the test fakes of tests/fakes (route and
# netstat over one table, each a shell script): the time from a routing
# message to the re-check's last command, median of ROUNDS. Each count once
# as the daemon does it (the table of the family read whole) and once with a
# netstat that fails, which makes the daemon ask `route -n get` per endpoint
# as it did before it read the table. Needs root (the daemon's sandbox).
#
#   bench/recheck_cost.sh [--build DIR] [--rounds N] [--peers "1 8 64"]
#
# Prints one "peers=N mode=M median_ms=X commands=K" line per case and the
# ratio of 64 peers to one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build rounds=15 peer_counts="1 8 64"
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --peers) peer_counts=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--rounds N] [--peers \"1 8 64\"]" >&2; exit 2 ;;
  esac
done
((EUID == 0)) || { echo "bench/recheck_cost.sh: needs root for the sandbox" >&2; exit 1; }

work=$(mktemp -d /tmp/zelto-recheck.XXXXXX)
daemon=
cleanup() {
  if [[ -n $daemon ]]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { date +%s%3N; }
lines() { if [[ -f $1 ]]; then wc -l <"$1"; else echo 0; fi; }
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }

# A box with a tunnel of N IPv4 peers left behind, each endpoint routed
# through 192.0.2.1; every fake notes its name in /harness/seq.
prepare_box() {
  local box=$1 n=$2 mode=$3 i endpoint key
  mkdir -p "$box"/{homebrew-bin,harness/behaviour,harness/route-via,app-support/ZeltoVPN}
  install -m 0755 "$root/tests/fakes/record" "$box/homebrew-bin/wg"
  local note='echo "${0##*/}" >>/harness/seq
'
  printf '%s. /fakes/route-table\n' "$note" >"$box/harness/behaviour/route"
  if [[ $mode == table ]]; then
    printf '%s. /fakes/netstat-table\n' "$note" >"$box/harness/behaviour/netstat"
  else
    printf '%sexit 1\n' "$note" >"$box/harness/behaviour/netstat"
  fi
  printf '%s[ "$1 $3" = "show endpoints" ] && cat /harness/wg-endpoints\ntrue\n' "$note" >"$box/harness/behaviour/wg"
  local conf="[Interface]"$'\n' state="utun7"$'\n' follow="192.0.2.1"$'\n' listed= routes=
  for ((i = 1; i <= n; i++)); do
    endpoint=198.51.$((100 + i / 250)).$((i % 250 + 1)) key=cGVlcg$((1000 + i))==
    conf+="[Peer]"$'\n'"PublicKey = $key"$'\n'
    if ((i == 1)); then state+="$endpoint"$'\n'; else state+="endpoint $endpoint"$'\n'; fi
    follow+="route $endpoint 192.0.2.1"$'\n'
    listed+="$key"$'\t'"$endpoint:51820"$'\n'
    routes+="$endpoint"$'\n'
    echo 192.0.2.1 >"$box/harness/route-via/$endpoint"
  done
  local dir=$box/app-support/ZeltoVPN
  printf '%s' "$conf" >"$dir/zelto.conf"
  printf '%s' "$state" >"$dir/state.json"
  printf '%s' "$follow" >"$dir/follow.txt"
  echo utun7 >"$dir/utun.name"
  printf '%s' "$listed" >"$box/harness/wg-endpoints"
  printf '%s' "$routes" >"$box/harness/host-routes"
  echo 192.0.2.1 >"$box/harness/gateway"
}

event() {
  printf '\ngot message of size 172 on Tue Dec 15 10:00:00 2026\n%s\nlocks:  inits: \n' \
    'RTM_ADD: Add Route: len 172, pid: 240, seq 1, errno 0, flags:<UP,GATEWAY,DONE,STATIC>' >>"$1/harness/route-events"
}

# run_case N MODE: prints the median re-check time and its command count.
run_case() {
  local n=$1 mode=$2 box=$work/box-$1-$2 r start target times=() waited
  prepare_box "$box" "$n" "$mode"
  "$root/tests/sandbox/enter.sh" --dir "$box" --ro-bind "$build/zeltovpn-helper" /bench/zeltovpn-helper \
    -- /bench/zeltovpn-helper >"$box/daemon.log" 2>&1 &
  daemon=$!
  for ((waited = 0; $(lines "$box/harness/monitors") < 1; waited++)); do
    ((waited < 600)) || { echo "no route monitor for $n peers" >&2; exit 1; }
    sleep 0.05
  done
  # wg, the default gateway, then the table (one netstat, or one that fails
  # and a query per endpoint), or the one endpoint's query.
  local per_round
  if [[ $mode == table ]]; then per_round=3; else per_round=$((n >= 2 ? 3 + n : 3)); fi
  local before_all
  before_all=$(lines "$box/harness/seq")
  for ((r = 0; r < rounds; r++)); do
    target=$(($(lines "$box/harness/seq") + per_round))
    start=$(now_ms)
    event "$box"
    while (($(lines "$box/harness/seq") < target)); do sleep 0.002; done
    times+=($(($(now_ms) - start)))
    sleep 0.4  # past the least gap between re-checks
  done
  local total=$(($(lines "$box/harness/seq") - before_all))
  ((total == rounds * per_round)) || { echo "peers=$n mode=$mode: $total commands, not $((rounds * per_round))" >&2; exit 1; }
  kill "$daemon"; wait "$daemon" 2>/dev/null || true; daemon=
  echo "peers=$n mode=$mode median_ms=$(median "${times[@]}") commands=$per_round"
}

declare -A medians
for n in $peer_counts; do
  for mode in table per-endpoint; do
    line=$(run_case "$n" "$mode")
    echo "$line"
    medians[$n-$mode]=$(sed 's/.*median_ms=\([0-9]*\).*/\1/' <<<"$line")
  done
done
first=${peer_counts%% *} last=${peer_counts##* }
for mode in table per-endpoint; do
  awk -v a="${medians[$last-$mode]}" -v b="${medians[$first-$mode]}" -v m="$mode" -v f="$first" -v l="$last" \
    'BEGIN { printf "ratio %s peers / %s peer(s), %s: %.2f (target for the daemon'"'"'s mode, table: <= 3)\n", l, f, m, a / b }'
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

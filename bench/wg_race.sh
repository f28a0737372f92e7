#!/usr/bin/env bash
# Time from asking for a tunnel to the first echo reply through it, for the
# daemon in its sandbox and for Debian's wg-quick with userspace wireguard-go,
# each in a network namespace of its own with an equal WireGuard peer
# (tests/realnet/peer.sh), round by round in turn.
#
#   bench/wg_race.sh [--build DIR] [--rounds N]
#
# Prints "race_daemon_ms MEDIAN" and "race_wgquick_ms MEDIAN" (and the
# samples) for bench/run.sh. Run as root; everything made here is removed on
# exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
rounds=5
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--rounds N]" >&2; exit 2 ;;
  esac
done
realnet=$root/tests/realnet
b=$build/bench
for f in "$build/zeltovpn-helper" "$b/bench_request" "$b/bench_first_ping" "$realnet/peer.sh"; do
  [[ -x $f ]] || { echo "wg_race.sh: missing $f" >&2; exit 2; }
done

ns_quick=zt-bq-$$ net_quick=62
work=$(mktemp -d /tmp/zelto-race.XXXXXX)
# Two daemons: one with the real-network fakes of tests/realnet (bash scripts
# that check and report as the macOS tools do), one with bench_direct_tool,
# whose every tool costs one exec of the Linux tool, as wg-quick's steps do.
sides=(realnet direct)
declare -A ns=([realnet]=zt-bd-$$ [direct]=zt-bx-$$) net=([realnet]=61 [direct]=63) sandbox_pid=() daemon_pid=()
quick_pid=
cleanup() {
  local side
  if [[ -n $quick_pid ]]; then
    [[ -n ${QUICK[1]-} ]] && { echo stop >&"${QUICK[1]}"; } 2>/dev/null || true
    wait "$quick_pid" 2>/dev/null || true
  fi
  for side in "${!sandbox_pid[@]}"; do
    kill "${sandbox_pid[$side]}" 2>/dev/null || true
    wait "${sandbox_pid[$side]}" 2>/dev/null || true
  done
  for side in "${sides[@]}"; do "$realnet/peer.sh" down "${ns[$side]}" >/dev/null 2>&1 || true; done
  "$realnet/peer.sh" down "$ns_quick" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

epoch_us() { local t=$EPOCHREALTIME; echo "${t/[.,]/}"; }
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
cpu_us() { echo $(($(cut -d' ' -f1 /proc/"$1"/schedstat) / 1000)); }
ok='{"ok":true}'

. "$root/bench/lib.sh"

declare -A request_form
mkdir -p "$work/direct-fakes"
cp "$b/bench_direct_tool" "$work/direct-fakes/record"
for side in "${sides[@]}"; do
  "$realnet/peer.sh" up "${ns[$side]}" "$work/peer-$side" "${net[$side]}" >&2
  "$realnet/prepare-sandbox.sh" "$work/sandbox-$side" "10.200.${net[$side]}.2"
  fakes=$realnet/fakes
  if [[ $side == direct ]]; then
    fakes=$work/direct-fakes
    install -m 0755 "$b/bench_direct_tool" "$work/sandbox-$side/local-bin/wireguard-go"
  fi
  "$root/tests/sandbox/enter.sh" --dir "$work/sandbox-$side" --fakes "$fakes" --real-wireguard \
    --netns "${ns[$side]}" --tun --ro-bind "$build/zeltovpn-helper" /zeltovpn-helper -- /zeltovpn-helper \
    >"$work/daemon-$side.log" 2>&1 &
  sandbox_pid[$side]=$!
  for _ in $(seq 100); do [[ -S $work/sandbox-$side/var-run/zeltovpn-helper.sock ]] && break; sleep 0.05; done
  daemon_pid[$side]=$(descendant_named "${sandbox_pid[$side]}" zeltovpn-helper)
  request_form[$side]=$(awk '{ printf "%s%s", (NR > 1 ? "\\n" : ""), $0 }' "$work/peer-$side/client.conf")
done
"$realnet/peer.sh" up "$ns_quick" "$work/peer-quick" "$net_quick" >&2

request() { "$b/bench_request" --rounds 1 --count 1 --expect "$ok" "$@" >/dev/null; }

# daemon_round SIDE: prints microseconds to the first reply; the daemon's own
# CPU time for the bring-up goes to $work/cpu-SIDE.
daemon_round() {
  local side=$1 socket=$work/sandbox-$1/var-run/zeltovpn-helper.sock probe start cpu
  request --request down "$socket"
  sleep 0.3
  ip netns exec "${ns[$side]}" "$b/bench_first_ping" "10.201.${net[$side]}.1" 20000 >"$work/probe-$side" &
  probe=$!
  sleep 0.2
  cpu=$(cpu_us "${daemon_pid[$side]}")
  start=$(epoch_us)
  request --request "up ${request_form[$side]}" "$socket"
  echo $(($(cpu_us "${daemon_pid[$side]}") - cpu)) >>"$work/cpu-$side"
  wait "$probe"
  echo $(($(sed -n 's/first_reply_epoch_us=//p' "$work/probe-$side") - start))
}

# wg-quick: its own mount namespace, so that wireguard-go's control socket
# under /run stays off the host, and a resolvconf that writes a file (the
# daemon's DNS step writes the sandbox's resolv.conf through the fakes).
mkdir -p "$work/quick-bin" "$work/quick"
cat >"$work/quick-bin/resolvconf" <<EOF
#!/bin/sh
case "\$1" in
  -a) cat >"$work/quick/resolv.conf" ;;
  -d) rm -f "$work/quick/resolv.conf" ;;
esac
EOF
chmod +x "$work/quick-bin/resolvconf"
cp "$work/peer-quick/client.conf" "$work/quick/wgq0.conf"
cat >"$work/quick/loop.sh" <<EOF
# One round per "go" line on standard input; prints microseconds to first reply.
export PATH=$work/quick-bin:\$PATH WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go
while read -r word; do
  if [ "\$word" = count ]; then
    # Programs started by one "wg-quick up", counted, not timed. The tracer
    # would wait for the wireguard-go left running, so it is stopped once
    # wg-quick itself has exited.
    strace -I1 -f -e trace=execve -e signal=none -o "$work/quick/execs" wg-quick up "$work/quick/wgq0.conf" \
      >>"$work/quick/wg-quick.log" 2>&1 &
    tracer=\$!
    for _ in \$(seq 300); do
      first=\$(head -n 1 "$work/quick/execs" 2>/dev/null | cut -d' ' -f1)
      [ -n "\$first" ] && grep -q "^\$first +++ exited" "$work/quick/execs" && break
      sleep 0.1
    done
    kill \$tracer; wait \$tracer
    grep -c 'execve(.* = 0\$' "$work/quick/execs"
    wg-quick down "$work/quick/wgq0.conf" >>"$work/quick/wg-quick.log" 2>&1
    continue
  fi
  [ "\$word" = go ] || break
  "$b/bench_first_ping" 10.201.$net_quick.1 20000 >"$work/probe-quick" &
  probe=\$!
  sleep 0.2
  t=\$EPOCHREALTIME; start=\${t/[.,]/}
  if ! wg-quick up "$work/quick/wgq0.conf" >>"$work/quick/wg-quick.log" 2>&1; then
    kill \$probe; wait \$probe; echo failed; continue
  fi
  if wait \$probe; then
    echo \$((\$(sed -n 's/first_reply_epoch_us=//p' "$work/probe-quick") - start))
  else
    echo failed
  fi
  wg-quick down "$work/quick/wgq0.conf" >>"$work/quick/wg-quick.log" 2>&1
  sleep 0.3
done
EOF
coproc QUICK {
  ip netns exec "$ns_quick" unshare --mount --propagation private \
    bash -c 'mount -t tmpfs -o mode=0755 zt-bench-run /run && exec bash "$0"' "$work/quick/loop.sh"
}
quick_pid=$QUICK_PID
quick_round() {
  local line
  echo go >&"${QUICK[1]}"
  read -r line <&"${QUICK[0]}"
  [[ $line =~ ^[0-9]+$ ]] || { echo "wg_race.sh: wg-quick round failed; see its log:" >&2; tail "$work/quick/wg-quick.log" >&2; exit 1; }
  echo "$line"
}

# A first round of each warms the page cache and is not counted.
declare -A samples
for side in "${sides[@]}"; do daemon_round "$side" >/dev/null; done
quick_round >/dev/null
for _ in $(seq "$rounds"); do
  for side in "${sides[@]}"; do samples[$side]+=" $(daemon_round "$side")"; done
  samples[quick]+=" $(quick_round)"
done

# Programs started for one bring-up on each side, counted under strace.
if command -v strace >/dev/null; then
  for side in "${sides[@]}"; do
    socket=$work/sandbox-$side/var-run/zeltovpn-helper.sock
    request --request down "$socket"
    strace -f -e trace=execve -e signal=none -o "$work/execs-$side" -p "${daemon_pid[$side]}" 2>/dev/null &
    tracer=$!
    sleep 0.5
    request --request "up ${request_form[$side]}" "$socket"
    sleep 0.2
    kill "$tracer" && wait "$tracer" 2>/dev/null || true
    echo "race_${side}_execs $(grep -c 'execve(.* = 0$' "$work/execs-$side" || true)"
  done
  echo count >&"${QUICK[1]}"
  read -r quick_execs <&"${QUICK[0]}"
  echo "race_wgquick_execs $quick_execs"
fi
for side in "${sides[@]}"; do request --request down "$work/sandbox-$side/var-run/zeltovpn-helper.sock"; done

to_ms() { awk '{ printf "%.1f", $1 / 1000 }' <<<"$1"; }
for side in "${sides[@]}"; do
  echo "race_${side}_ms $(to_ms "$(median ${samples[$side]})")"
  echo "race_${side}_cpu_ms $(to_ms "$(median $(tail -n "$rounds" "$work/cpu-$side"))")"
  echo "race_${side}_samples_us$(tr ' ' ',' <<<"${samples[$side]}")"
done
echo "race_wgquick_ms $(to_ms "$(median ${samples[quick]})")"
echo "race_wgquick_samples_us$(tr ' ' ',' <<<"${samples[quick]}")"

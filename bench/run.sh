#!/usr/bin/env bash
# Builds the daemon and the benchmarks in release mode, measures the daemon
# next to its yardsticks in one run and prints one table. Needs root (the
# daemon only ever runs inside the bubblewrap sandbox of tests/sandbox).
#
#   bench/run.sh [--quick] [--no-wg-quick] [--only ITEMS] [--build DIR]
#
# --quick uses fewer rounds (a smoke run, noisier figures); --no-wg-quick
# skips the comparison of tunnel bring-up through real WireGuard with wg-quick;
# --only measures only the items named, comma-separated, of memory, ping,
# bring_up, tunnel_idle, big_request, runner, parsing, wg_quick.
# Progress goes to standard error, the table to standard output.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
quick=0 wg_quick=1 only=
while (($#)); do
  case $1 in
    --quick) quick=1; shift ;;
    --no-wg-quick) wg_quick=0; shift ;;
    --only) only=,$2,; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--quick] [--no-wg-quick] [--only ITEMS] [--build DIR]" >&2; exit 2 ;;
  esac
done
if ((EUID != 0)); then
  echo "bench/run.sh: needs root for the sandbox" >&2
  exit 1
fi

say() { echo "bench: $*" >&2; }
"$root/scripts/setup.sh" >&2

# Other work on the machine takes the processor at random moments; a higher
# priority for everything started from here keeps that out of the figures
# as far as it can, for the daemon and its yardsticks alike.
renice -n -10 $$ >/dev/null

# Warnings are gated by the test build; a release build here only measures.
say "building in $build (Release)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELTO_BENCH=ON -DZELTO_TESTS=OFF \
  -DZELTO_WERROR=OFF >/dev/null
ninja -C "$build" -j2 zeltovpn-helper bench_ref_server bench_ref_server_cxx bench_request bench_emit bench_tool bench_replay \
  bench_runner bench_parse bench_first_ping bench_direct_tool >/dev/null
b=$build/bench

work=$(mktemp -d /tmp/zelto-bench.XXXXXX)
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
results=$work/results
: >"$results"
put() { echo "$1 $2" >>"$results"; }
# The value of KEY in a "key=value ..." line.
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }

rounds() { if ((quick)); then echo "$1"; else echo "$2"; fi; }

# item NAME FUNCTION: measures one item of the table. An item that fails is
# reported as failed in its row; the items after it still run.
item() {
  local rc
  [[ -z $only || $only == *",$1,"* ]] || return 0
  set +e
  (
    set -e
    "$2"
  )
  rc=$?
  set -e
  if ((rc != 0)); then
    say "$1 failed (status $rc); going on with the rest"
    put "failed_$1" "$rc"
  fi
}
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }

# ---------------------------------------------------------------- the sandbox
# The daemon's sandbox: every macOS tool and both WireGuard tools are the
# instant fake; the daemon binary, the replayer and the recorded commands
# are bound at /bench.
mkdir -p "$work"/{bin,fakes,box/homebrew-bin}
cp "$build/zeltovpn-helper" "$b/bench_replay" "$work/bin/"
cp "$b/bench_tool" "$work/fakes/record"
cp "$b/bench_tool" "$work/box/homebrew-bin/wg"
cp "$b/bench_tool" "$work/box/homebrew-bin/wireguard-go"
enter=$root/tests/sandbox/enter.sh
socket=$work/box/var-run/zeltovpn-helper.sock

wait_for_socket() {
  local i
  for i in $(seq 100); do
    [[ -S $1 ]] && return 0
    sleep 0.05
  done
  echo "bench/run.sh: no socket at $1" >&2
  return 1
}

. "$root/bench/lib.sh"

status_kib() { awk -v k="$2:" '$1 == k { print $2 }' /proc/"$1"/status; }
# Nanoseconds that process PID has spent on a processor (its own, not its children's).
cpu_ns() { cut -d' ' -f1 /proc/"$1"/schedstat; }

"$enter" --dir "$work/box" --fakes "$work/fakes" --ro-bind "$work/bin" /bench -- /bench/zeltovpn-helper \
  >"$work/daemon.log" 2>&1 &
started+=($!)
sandbox_pid=$!
"$b/bench_ref_server" "$work/ref.sock" &
started+=($!)
ref_pid=$!
"$b/bench_ref_server" --conforming "$work/conforming.sock" &
started+=($!)
conforming_pid=$!
"$b/bench_ref_server_cxx" --conforming "$work/cxx.sock" &
started+=($!)
cxx_pid=$!
for s in "$socket" "$work/ref.sock" "$work/conforming.sock" "$work/cxx.sock"; do wait_for_socket "$s"; done
daemon_pid=$(descendant_named "$sandbox_pid" zeltovpn-helper)
say "daemon pid $daemon_pid (in its sandbox), reference servers $ref_pid (bare), $conforming_pid (conforming)," \
  "$cxx_pid (C++)"

request() { "$b/bench_request" "$@"; }
ok='{"ok":true}'

# ------------------------------------------------------------- 5. memory, idle
# Each server after one ping, so that all are in the same state.
idle_memory() {
  request --rounds 1 --count 1 --request ping --expect "$ok" "$socket" "$work/ref.sock" "$work/cxx.sock" >/dev/null
  put idle_rss_kib "$(status_kib "$daemon_pid" VmRSS)"
  put ref_idle_rss_kib "$(status_kib "$ref_pid" VmRSS)"
  put cxx_idle_rss_kib "$(status_kib "$cxx_pid" VmRSS)"
  put idle_anon_kib "$(status_kib "$daemon_pid" RssAnon)"
  put cxx_idle_anon_kib "$(status_kib "$cxx_pid" RssAnon)"
}
item memory idle_memory

# ------------------------------------------------------- 1. request throughput
ping_throughput() {
  say "ping throughput"
  local ping_count ping_rounds line l who pid i=0 before=()
  ping_count=$(rounds 300 3000) ping_rounds=$(rounds 2 5)
  local -A pids=([daemon]=$daemon_pid [conforming]=$conforming_pid [ref]=$ref_pid)
  # Client and servers share one processor: each request then costs what
  # its system calls and wake-ups cost, not where the scheduler put whom.
  local cpu=$(($(nproc) - 1))
  for who in daemon conforming ref; do
    taskset -p -c "$cpu" "${pids[$who]}" >/dev/null
    before+=("$(cpu_ns "${pids[$who]}")")
  done
  line=$(taskset -c "$cpu" "$b/bench_request" --rounds "$ping_rounds" --count "$ping_count" --request ping \
    --expect "$ok" "$socket" "$work/conforming.sock" "$work/ref.sock")
  taskset -p -c "0-$cpu" "$daemon_pid" >/dev/null
  for who in daemon conforming ref; do
    pid=${pids[$who]}
    put ${who}_ping_cpu_us "$((($(cpu_ns "$pid") - before[i]) / ping_count / ping_rounds / 100))e-1"
    i=$((i + 1))
    l=$(sed -n "${i}p" <<<"$line")
    put ${who}_ping_rps "$(field trimmed_rps "$l")"
    put ${who}_ping_rps_all "$(field rps "$l")"
    put ${who}_ping_p50 "$(field p50_us "$l")"
    put ${who}_ping_p99 "$(field p99_us "$l")"
  done
}
item ping ping_throughput

# ------------------------------------------------------ 3. bring-up overhead
# Request form of a full-tunnel configuration with an IPv4 and an IPv6 address.
conf='[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.66.0.2/32, fd00:66::2/128\nDNS = 10.66.0.1\nMTU = 1420\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 192.0.2.1:51820'
record_commands() {
  echo "$1" >"$work/box/harness/bench-services"
  # The commands of one bring-up from a torn-down host.
  request --rounds 1 --count 1 --request down --expect "$ok" "$socket" >/dev/null
  rm -f "$work/box/harness/bench-commands"
  touch "$work/box/harness/bench-record"
  request --rounds 1 --count 1 --request "up $conf" --expect "$ok" "$socket" >/dev/null
  rm "$work/box/harness/bench-record"
  cp "$work/box/harness/bench-commands" "$work/bin/commands-$1"
}

# bring_up PREFIX SERVICES ROUNDS [COMMAND PREFIX]: one bring-up, then the
# same commands alone, in turn; the replayer runs in the daemon's own mount
# namespace, so it starts the very same fakes.
bring_up() {
  local prefix=$1 services=$2 count=$3 up_samples=() tool_samples=() cpu_samples=() before l commands
  shift 3
  echo "$services" >"$work/box/harness/bench-services"
  for _ in $(seq "$count"); do
    request --rounds 1 --count 1 --request down --expect "$ok" "$socket" >/dev/null
    before=$(cpu_ns "$daemon_pid")
    l=$("$@" "$b/bench_request" --rounds 1 --count 1 --request "up $conf" --expect "$ok" "$socket")
    cpu_samples+=("$((($(cpu_ns "$daemon_pid") - before) / 1000))")
    up_samples+=("$(field p50_us "$l")")
    l=$("$@" nsenter --target "$daemon_pid" --mount /bench/bench_replay "/bench/commands-$services" 1)
    tool_samples+=("$(field median_us "$l")")
    commands=$(field commands "$l")
  done
  put ${prefix}up_us_$services "$(median "${up_samples[@]}")"
  put ${prefix}tools_us_$services "$(median "${tool_samples[@]}")"
  put ${prefix}up_cpu_us_$services "$(median "${cpu_samples[@]}")"
  put commands_$services "$commands"
}

bring_up_overhead() {
  for services in 1 8 64; do
    say "bring-up with $services network service(s)"
    record_commands "$services"
    bring_up "" "$services" "$(rounds 3 9)"
  done
  # Again with the daemon, its tools, the client and the replayer ahead of every
  # other program (real-time priority; all of it blocks often): a quiet machine.
  if chrt -f -p 10 "$daemon_pid" 2>/dev/null; then
    for services in 1 8 64; do
      say "bring-up with $services network service(s), real-time priority"
      bring_up quiet_ "$services" "$(rounds 2 5)" chrt -f 10
    done
    chrt -o -p 0 "$daemon_pid"
  fi
  request --rounds 1 --count 1 --request down --expect "$ok" "$socket" >/dev/null
}
item bring_up bring_up_overhead

# --------------------------------------------- 5. CPU while a tunnel is up
# A tunnel up and nothing happening on the network: whatever the daemon keeps
# running beside it (a route monitor) must not wake it, so its CPU time stays
# where it was.
tunnel_idle_cpu() {
  local before children
  say "CPU over 10 s with a tunnel up"
  echo 1 >"$work/box/harness/bench-services"
  request --rounds 1 --count 1 --request "up $conf" --expect "$ok" "$socket" >/dev/null
  before=$(cpu_ns "$daemon_pid")
  sleep 10
  put tunnel_idle_cpu_us "$((($(cpu_ns "$daemon_pid") - before) / 1000))"
  children=$(cat /proc/"$daemon_pid"/task/*/children)
  put tunnel_idle_children "$(wc -w <<<"$children")"
  request --rounds 1 --count 1 --request down --expect "$ok" "$socket" >/dev/null
}
item tunnel_idle tunnel_idle_cpu

# ------------------------------------------------- 5. memory, a 1 MiB request
big_request_memory() {
  # The largest line the daemon accepts: an "up " of many peers, padded to 1 MiB.
  python3 - "$work/big-up" <<'EOF'
import sys
head = "up [Interface]\\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\\nAddress = 10.66.0.2/32\\n"
peer = "\\n[Peer]\\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\\nAllowedIPs = 10.{}.0.0/16\\nEndpoint = 192.0.2.1:51820\\n"
text, i = head, 0
while len(text) < (1 << 20) - 200:
    text += peer.format(i % 250)
    i += 1
text += "#" * ((1 << 20) - len(text))
open(sys.argv[1], "w").write(text)
EOF
  echo 8 >"$work/box/harness/bench-services"
  echo 5 >/proc/"$daemon_pid"/clear_refs  # VmHWM starts again from the current VmRSS
  put before_big_rss_kib "$(status_kib "$daemon_pid" VmRSS)"
  request --rounds 1 --count 1 --request-file "$work/big-up" --expect "$ok" "$socket" >/dev/null
  put big_up_hwm_kib "$(status_kib "$daemon_pid" VmHWM)"
  request --rounds 1 --count 1 --request down --expect "$ok" "$socket" >/dev/null
}
item big_request big_request_memory

# --------------------------------------------------------------- 2. runner
runner() {
  say "runner: /bin/true"
  l=$("$b/bench_runner" spawn "$(rounds 3 7)" "$(rounds 50 200)")
  put run_true_us "$(field run_us "$l")"
  put bare_true_us "$(field bare_us "$l")"
  put run_true_cpu_us "$(field run_cpu_us "$l")"
  put bare_true_cpu_us "$(field bare_cpu_us "$l")"
  # Once more ahead of every other program (real-time priority, short and
  # blocking): the cost on a quiet machine.
  if l=$(chrt -f 10 "$b/bench_runner" spawn "$(rounds 3 7)" "$(rounds 50 200)" 2>/dev/null); then
    put run_true_quiet_us "$(field run_us "$l")"
    put bare_true_quiet_us "$(field bare_us "$l")"
  fi
  say "runner: 256 MiB capture"
  bytes=$((256 << 20))
  for mode in run pipe keep; do : >"$work/capture-$mode"; done
  for r in $(seq "$(rounds 1 3)"); do
    for mode in run pipe keep; do
      "$b/bench_runner" capture-$mode "$bytes" "$b/bench_emit" >>"$work/capture-$mode"
    done
  done
  for mode in run pipe keep; do
    l=$(sort -t= -k3 -g "$work/capture-$mode" | sed -n "$((($(wc -l <"$work/capture-$mode") + 1) / 2))p")
    put capture_${mode}_mbs "$(field mb_per_s "$l")"
    put capture_${mode}_rss_kib "$(field maxrss_kib "$l")"
  done
}
item runner runner

# --------------------------------------------------------------- 4. parsing
parsing() {
  say "parsing"
  "$b/bench_parse" --benchmark_format=json --benchmark_min_time="$(rounds 0.05 1)" >"$work/parse.json" 2>/dev/null
  # Again with an allocator that keeps what is freed: the parsers' own cost
  # without the kernel's page faults for fresh memory.
  GLIBC_TUNABLES=glibc.malloc.trim_threshold=4294967295:glibc.malloc.mmap_threshold=4294967295 \
    "$b/bench_parse" --benchmark_format=json --benchmark_min_time="$(rounds 0.05 1)" --benchmark_filter=parse_ \
    >"$work/parse-kept.json" 2>/dev/null
}
item parsing parsing

# ------------------------------------------------------------- 6. wg-quick
wg_quick_race() {
  if ((wg_quick)); then
    if [[ -x $root/bench/wg_race.sh ]]; then
      say "up to first ping: daemon vs wg-quick"
      "$root/bench/wg_race.sh" --build "$build" --rounds "$(rounds 1 5)" >>"$results"
    else
      say "bench/wg_race.sh missing: skipping the wg-quick comparison"
    fi
  fi
}
item wg_quick wg_quick_race

echo "machine: $(nproc) processors, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)," \
  "kernel $(uname -r), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo);" \
  "load average at start ${load_at_start}"
python3 "$root/bench/table.py" "$results" "$work/parse.json" "$work/parse-kept.json"

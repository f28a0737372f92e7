#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each one for SECONDS, one after the
# other, starting from the committed corpus in fuzz/corpus/<target>.
#
#   fuzz/run.sh SECONDS [--no-merge] [--build DIR] [TARGET...]
#
# Afterwards the inputs that reached new code edges are merged into
# fuzz/corpus/<target> (-merge=1 adds only those), unless --no-merge is given,
# as CI does. A finding fails the script; the input that caused it is kept in
# DIR/fuzz-artifacts/ and the fuzzer's output in DIR/fuzz-logs/.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: fuzz/run.sh SECONDS [--no-merge] [--build DIR] [TARGET...]" >&2; exit 2; }
[[ ${1-} =~ ^[0-9]+$ ]] || usage
seconds=$1
shift
merge=1 build=build-fuzz targets=()
while (($#)); do
  case $1 in
    --no-merge) merge=0; shift ;;
    --build) build=$2; shift 2 ;;
    -*) usage ;;
    *) targets+=("$1"); shift ;;
  esac
done
((${#targets[@]})) || targets=(request_line conf state wg_dump gateway service_list text follow redaction route_table)

# Inputs longer than this add nothing the parsers have not seen in shorter ones.
max_len=4096

if [[ ! -f $build/build.ninja ]]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DZELTO_FUZZ=ON -DZELTO_TESTS=OFF -DZELTO_WERROR=ON >/dev/null
fi
# Quiet when it builds; the compiler's words when it does not.
if ! log=$(ninja -C "$build" -j2 fuzz_targets 2>&1); then
  printf '%s\n' "$log" >&2
  exit 1
fi
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"

failed=()
printf '%-14s %8s %10s %12s %8s %8s\n' target seconds exec/s executions corpus bytes
for t in "${targets[@]}"; do
  bin=$build/fuzz/${t}_fuzz
  corpus=fuzz/corpus/$t
  work=$build/fuzz-work/$t
  log=$build/fuzz-logs/$t.log
  [[ -x $bin && -d $corpus ]] || { echo "no fuzz target or corpus named $t" >&2; exit 2; }
  mkdir -p "$work"
  # New inputs go to the first directory, the work directory; the committed
  # corpus is only read here.
  if ! "$bin" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$t-" "$work" "$corpus" >"$log" 2>&1; then
    failed+=("$t")
    echo "$t: finding, see $log and $build/fuzz-artifacts/" >&2
    continue
  fi
  if ((merge)); then
    # Only inputs that reach new edges join the committed corpus; the richer
    # work directory (hit counts, comparisons) stays in the build directory.
    "$bin" -merge=1 -use_cmp=0 -use_counters=0 -max_len="$max_len" "$corpus" "$work" >>"$log" 2>&1
  fi
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  files=$(find "$corpus" -type f | wc -l)
  bytes=$(find "$corpus" -type f -printf '%s\n' | awk '{s+=$1} END {print s+0}')
  printf '%-14s %8s %10s %12s %8s %8s\n' "$t" "$seconds" "$rate" "$runs" "$files" "$bytes"
done

if ((${#failed[@]})); then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi

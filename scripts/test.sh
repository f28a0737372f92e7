#!/usr/bin/env bash
# Every test: the daemon and the client built as on macOS (clang, libc++) and
# for macOS itself (universal Mach-O binaries, the unit tests compiled for it),
# a Release build with GCC that runs the unit tests and the sandboxed
# end-to-end tests, the differential run of the configuration reading against
# WireGuard's tools, then the same tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer with a short run of every fuzz target. Needs root
# (the end-to-end tests run the daemon in bubblewrap sandboxes with their own
# namespaces). Every build here treats warnings as errors; a default build
# does not.
#
# Where the time goes: an end-to-end test mostly waits for the many short
# processes of its sandboxes (bwrap, the fakes and their shells) to get a turn
# on a processor, not for the processors themselves. So after the two builds
# whose programs the tests run, everything else runs side by side: both passes
# of the tests, the differential run, and at idle priority the builds that
# only compile (fuzz targets, libc++, macOS), which take what the tests leave.
# Each part's output is held back and printed whole when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

# The passes of the tests that run side by side, each a ctest of its own
# build. A further pass (ThreadSanitizer's, say) is one more name here and one
# more `start` below; the processors are then shared among three.
test_passes=("tests" "sanitizer tests")
# How many tests run at once, from the machine: about TESTS_PER_PROCESSOR
# sandboxed tests keep a processor busy, shared among the passes. More only
# queue their sandboxes' processes behind each other (a fixed six per pass
# beside the builds held a 2-processor machine at a load average of 31).
TESTS_PER_PROCESSOR=3
jobs=$(($(nproc) * TESTS_PER_PROCESSOR / ${#test_passes[@]}))
((jobs >= 1)) || jobs=1
export ZELTO_TEST_JOBS=$jobs
scripts/setup.sh
# Release, as a person building from source would: -O3 brings warnings of its
# own (GCC's -Wrestrict, -Wmaybe-uninitialized), and the tests run what it built.
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DZELTO_WERROR=ON
scripts/test-sanitizers.sh --build-asan

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
names=() pids=()
# Starts part `name`, the shell commands `sh`, in the background, its output to a log.
start() {
  bash -c "set -euo pipefail; $2" >"$logs/${#names[@]}" 2>&1 &
  names+=("$1") pids+=($!)
}
start "${test_passes[0]}" "ctest --test-dir build --output-on-failure -j$jobs"
start "${test_passes[1]}" "scripts/test-sanitizers.sh --tests"
# What wg loads from the daemon's reading of a configuration and from
# WireGuard's own tools' reading of it must be the same.
start "differential" "tests/differential/run.sh build/tests/conf_filter"
start "fuzzing and the libc++ and macOS builds" "
  chrt --idle 0 scripts/test-sanitizers.sh --build-fuzz
  scripts/test-sanitizers.sh --fuzz 5
  chrt --idle 0 scripts/build-libcxx.sh
  chrt --idle 0 scripts/build-macos.sh"
failed=()
for i in "${!pids[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  echo "=== ${names[$i]}: $( ((status == 0)) && echo passed || echo "FAILED (exit status $status)")"
  cat "$logs/$i"
  ((status == 0)) || failed+=("${names[$i]}")
done
if ((${#failed[@]})); then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi

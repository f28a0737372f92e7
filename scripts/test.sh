#!/usr/bin/env bash
# Every test: the daemon and the client built as on macOS (clang, libc++) and
# for macOS itself (universal Mach-O binaries, the unit tests compiled for it),
# a Release build with GCC that runs the unit tests and the sandboxed
# end-to-end tests, the differential run of the configuration reading against
# WireGuard's tools, then the same again under AddressSanitizer and
# UndefinedBehaviorSanitizer with a short run of every fuzz target. Needs root
# (the end-to-end tests run the daemon in bubblewrap sandboxes with their own
# namespaces). Every build here treats warnings as errors; a default build
# does not.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Release, as a person building from source would: -O3 brings warnings of its
# own (GCC's -Wrestrict, -Wmaybe-uninitialized), and the tests run what it built.
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DZELTO_WERROR=ON
# The end-to-end tests mostly wait on sandboxes and timeouts: the other builds
# use the processors meanwhile, their output held back until the tests end.
builds_log=$(mktemp)
(scripts/build-libcxx.sh && scripts/build-macos.sh && scripts/test-sanitizers.sh --build-only) >"$builds_log" 2>&1 &
builds=$!
tests_status=0
ctest --test-dir build --output-on-failure -j4 || tests_status=$?
builds_status=0
wait "$builds" || builds_status=$?
cat "$builds_log"
rm -f "$builds_log"
((tests_status == 0)) || exit "$tests_status"
((builds_status == 0)) || exit "$builds_status"
# What wg loads from the daemon's reading of a configuration and from
# WireGuard's own tools' reading of it must be the same.
tests/differential/run.sh build/tests/conf_filter
scripts/test-sanitizers.sh 5

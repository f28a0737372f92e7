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
scripts/build-libcxx.sh
scripts/build-macos.sh
# Release, as a person building from source would: -O3 brings warnings of its
# own (GCC's -Wrestrict, -Wmaybe-uninitialized), and the tests run what it built.
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DZELTO_WERROR=ON
# The end-to-end tests mostly wait on sandboxes and timeouts, so four at a
# time keep two cores busy.
ctest --test-dir build --output-on-failure -j4
# What wg loads from the daemon's reading of a configuration and from
# WireGuard's own tools' reading of it must be the same.
tests/differential/run.sh build/tests/conf_filter
scripts/test-sanitizers.sh 5

#!/usr/bin/env bash
# Every test: the daemon and the client built as on macOS (clang, libc++) and
# for macOS itself (universal Mach-O binaries, the unit tests compiled for it),
# a Release build with GCC, unit tests and the sandboxed end-to-end tests,
# then the same again under AddressSanitizer and UndefinedBehaviorSanitizer
# with a short run of every fuzz target. Needs root (the end-to-end tests run
# the daemon in bubblewrap sandboxes with their own namespaces). Every build
# here treats warnings as errors; a default build does not.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build-libcxx.sh
scripts/build-macos.sh
# -O3 brings warnings of its own (GCC's -Wrestrict, -Wmaybe-uninitialized).
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELTO_WERROR=ON >/dev/null
ninja -C build-release zeltovpn-helper zeltovpnctl unit_tests
scripts/build.sh build -DZELTO_WERROR=ON
# The end-to-end tests mostly wait on sandboxes and timeouts, so four at a
# time keep two cores busy.
ctest --test-dir build --output-on-failure -j4
scripts/test-sanitizers.sh 5

#!/usr/bin/env bash
# Every test: the daemon and the client built as on macOS (clang, libc++),
# unit tests and the sandboxed end-to-end tests, the differential run of the
# configuration reading against WireGuard's tools, then the same again under
# AddressSanitizer and UndefinedBehaviorSanitizer with a short run of every
# fuzz target. Needs root (the end-to-end tests run the daemon in bubblewrap
# sandboxes with their own namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build-libcxx.sh
scripts/build.sh build
# The end-to-end tests mostly wait on sandboxes and timeouts, so four at a
# time keep two cores busy.
ctest --test-dir build --output-on-failure -j4
# What wg loads from the daemon's reading of a configuration and from
# WireGuard's own tools' reading of it must be the same.
tests/differential/run.sh build/tests/conf_filter
scripts/test-sanitizers.sh 5

#!/usr/bin/env bash
# Every test: unit tests and the sandboxed end-to-end tests, then the same
# again under AddressSanitizer and UndefinedBehaviorSanitizer with a short run
# of every fuzz target. Needs root (the end-to-end tests run the daemon in
# bubblewrap sandboxes with their own namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
ctest --test-dir build --output-on-failure -j2
scripts/test-sanitizers.sh 10

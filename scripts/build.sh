#!/usr/bin/env bash
# Configures and builds into build/ (or the directory given first); further
# arguments go to cmake. Two jobs, as CI has two cores (ninja would start four).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
ninja -C "$dir" -j2

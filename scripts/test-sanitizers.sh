#!/usr/bin/env bash
# The unit and sandboxed end-to-end tests again, built with AddressSanitizer
# and UndefinedBehaviorSanitizer (build-asan/), then a short run of every fuzz
# target (build-fuzz/, clang). Needs root like scripts/test.sh.
#
#   scripts/test-sanitizers.sh [STEP] [FUZZ_SECONDS]
#
# Without a STEP, every step in turn: --build-asan, --tests (those of
# build-asan/), --build-fuzz, --fuzz (each target FUZZ_SECONDS, default 20),
# --build-tsan, --tsan-tests (the unit tests and the end-to-end tests of the
# daemon's threads under ThreadSanitizer, build-tsan/).
# scripts/test.sh runs the steps apart, to overlap them with its other work.
set -euo pipefail
cd "$(dirname "$0")/.."
step=all
case ${1-} in
  --build-asan | --tests | --build-fuzz | --fuzz | --build-tsan | --tsan-tests) step=${1#--}; step=${step//-/_}; shift ;;
esac
fuzz_seconds=${1:-20}

build_asan() {
  # Warnings are enforced by the plain build; under the sanitizers'
  # instrumentation g++ reports false "may be used uninitialized" in library
  # headers. Unoptimised: the instrumented build at -O2 took 355 s of a
  # 2-processor machine against 112 s, and the tests, which mostly wait on
  # their sandboxes, took the same time either way.
  cmake -S . -B build-asan -G Ninja -DZELTO_SANITIZE=ON -DZELTO_WERROR=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
  ninja -C build-asan -j2
}

build_fuzz() {
  # As fuzz/run.sh configures it, so that its own build finds nothing to do.
  if [[ ! -f build-fuzz/build.ninja ]]; then
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZELTO_FUZZ=ON -DZELTO_TESTS=OFF -DZELTO_WERROR=ON >/dev/null
  fi
  ninja -C build-fuzz -j2 fuzz_targets
}

tests() {
  # A sanitizer finding must fail the test that met it, not scroll past. The
  # daemon runs with a cleared environment inside its sandbox, so these
  # settings do not reach it; -fno-sanitize-recover=all and ASan's defaults end
  # it on a finding all the same, which its test then sees as a missing reply.
  export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # The crash tests, and every test killed_at_any_command of another family,
  # kill the daemon at every command of a bring-up, tear-down, re-check and
  # recovery: a killed process has nothing left for a sanitizer to report, and
  # the restarts they cause run the start-up paths that the other end-to-end
  # tests run here too. They run in the plain build only.
  # The end-to-end tests mostly wait on their sandboxes' processes, so three at
  # a time keep a processor busy; scripts/test.sh, which runs other passes
  # beside this one, gives its share in ZELTO_TEST_JOBS.
  ctest --test-dir build-asan --output-on-failure -j"${ZELTO_TEST_JOBS:-$(($(nproc) * 3))}" \
    -E '^CrashE2e[.]|killed_at_any_command'
}

fuzz() { fuzz/run.sh "$fuzz_seconds" --no-merge --build build-fuzz; }

build_tsan() {
  # The loop, the worker and the status thread share a few locked records
  # (src/control/worker.h): ThreadSanitizer sees every access the tests make.
  cmake -S . -B build-tsan -G Ninja -DZELTO_WERROR=OFF -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
  ninja -C build-tsan -j2
}

tsan_tests() {
  # The daemon runs with a cleared environment inside its sandbox, so these
  # options reach the unit tests alone; a report on the daemon lands in its
  # standard error, and the harness fails the test that met it (~Sandbox).
  # The tests that exercise the threads: requests during work, following,
  # the stop, status, the start-up; the crash tests kill the daemon, which
  # leaves nothing to report, and run in the plain build only.
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  ctest --test-dir build-tsan --output-on-failure -j6 \
    -R '^(Round|Backoff|Requests|ParseRequest)[.]|^(BusyE2e|FollowE2e|StopE2e|StatusE2e|ControlE2e|DnsE2e|DownE2e|UpE2e)[.]' \
    -E '^FollowE2e[.]three_peers_a_daemon_killed'
}

scripts/setup.sh
case $step in
  all) build_asan; tests; build_fuzz; fuzz; build_tsan; tsan_tests ;;
  *) "$step" ;;
esac

#!/usr/bin/env bash
# Builds everything and runs every test: unit and integration tests on the normal build, then the
# unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, the engine's tests (two
# engines in one process among them) under ThreadSanitizer, and a short run of every fuzz harness.
# Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --tests
# Before the build: an include across a forbidden arrow fails at once.
./scripts/check-layout.sh

jobs=$(nproc)
# The tests switched on in so many words: ./scripts/run.sh leaves them off in the same folder.
# The benchmarks are built too, so that a change that breaks one is seen here; they run by hand.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=ON -DQUORVEL_BENCH=ON
cmake --build build -j "$jobs"

# Much of the time of the tests below is spent waiting on time-outs, browsers, virtual machines
# and peers. The builds for the later stages take that idle CPU meanwhile: at the lowest priority,
# so that the tests' own processes lose next to no CPU time to them.
setsid nice -n 19 ./scripts/build-checked.sh >build-checked.log 2>&1 &
checked_builds=$!
trap 'kill -- -$checked_builds 2>/dev/null || true' EXIT
tests_status=0
ctest --test-dir build --output-on-failure --timeout 900 -j "$jobs" || tests_status=$?
# A process that outlives its test holds namespaces and ports into the later stages and the next
# run; the failed tests are the likeliest to leave one, so this looks before giving up on them.
./scripts/check-leftovers.sh build
[ $tests_status = 0 ] || exit $tests_status
echo "Waiting for the sanitizer and fuzz builds (log: build-checked.log)"
wait $checked_builds || { cat build-checked.log; echo "FAIL: scripts/build-checked.sh"; exit 1; }
trap - EXIT
tail -n 5 build-checked.log

ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -L unit -j "$jobs"

TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/tests/test_engine

# Each libFuzzer harness for a short while, two at a time; a crash fails the run.
./scripts/fuzz.sh -t "${QUORVEL_FUZZ_SECONDS:-15}"

# Once more at the very end: a leftover stuck in the kernel outlives even the first look's SIGKILL.
./scripts/check-leftovers.sh build

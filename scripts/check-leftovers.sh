#!/usr/bin/env bash
# Fails when a process started by an integration test is still alive: tests/CMakeLists.txt gives
# each test's processes the marker QUORVEL_TEST_NAME=<test> in their environment, which a process
# keeps through fork and exec (and wireguard-go through its own daemonizing). Names each such
# process with its test, then ends it, so that one leak does not hold a namespace or a port for
# the rest of the run. This script and the test runner carry no marker.
#
#   scripts/check-leftovers.sh [BUILD_DIR]   only the tests of that build folder (default: build),
#                                            not those another checkout runs meanwhile
set -uo pipefail
# Run from inside a test, this script and its children would carry the marker and count.
[ -z "${QUORVEL_TEST_NAME:-}" ] || exec env -u QUORVEL_TEST_NAME "$0" "$@"
build_dir=$(realpath "${1:-build}")

# Lines "/proc/PID/environ:QUORVEL_TEST_NAME=TEST"; kernel threads and zombies have no environment.
mapfile -t ours < <(grep -lzxasF "QUORVEL_BUILD_DIR=$build_dir" /proc/[0-9]*/environ)
[ ${#ours[@]} != 0 ] || exit 0
found=$(grep -Hzas '^QUORVEL_TEST_NAME=' "${ours[@]}" | tr '\0' '\n')
[ -n "$found" ] || exit 0

pids=()
while IFS= read -r line; do
  pid=${line#/proc/}
  pid=${pid%%/*}
  pids+=("$pid")
  echo "left running by ${line#*=}: pid $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2
done <<<"$found"
kill -KILL "${pids[@]}" 2>/dev/null
echo "FAIL: ${#pids[@]} process(es) outlived the integration tests that started them" >&2
exit 1

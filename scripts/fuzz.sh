#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz (clang 16, ASan + UBSan, edge coverage) in
# build-fuzz and runs each one, two at a time, on a copy of its seed corpus.
#   scripts/fuzz.sh [-t SECONDS] [-j JOBS] [-n RUNS] [-b] [NAME...]
# -t: seconds per harness (default 20); -n: stop a harness after this many executions instead;
# -j: harnesses run at once (default 2); -b: build them and run none. NAMEs pick harnesses and
# build only those (default: all).
# A crash, leak or sanitizer report fails the run; the input that caused it is kept in
# build-fuzz/findings/NAME/ and the end of the fuzzer's log is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=20 jobs=2 runs= build_only=
while getopts t:j:n:b option; do
  case $option in
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    n) runs=$OPTARG ;;
    b) build_only=1 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))

build=build-fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_CXX_COMPILER=clang++-16 -DQUORVEL_FUZZ=ON -DQUORVEL_TESTS=OFF -DQUORVEL_WWW=OFF \
  "${launcher[@]}" >"$build.configure.log" || { cat "$build.configure.log"; exit 1; }
names=("$@")
targets=("${names[@]/#/fuzz_}")
if [ ${#names[@]} -eq 0 ]; then
  targets=(fuzzers)
  for source in tests/fuzz/fuzz_*.cpp; do
    name=${source#tests/fuzz/fuzz_}
    names+=("${name%.cpp}")
  done
fi
cmake --build "$build" --target "${targets[@]}" -j "$(nproc)"
[ -z "$build_only" ] || exit 0

# One harness: fuzzes a scratch copy of its seeds, so the repository's corpus only grows by hand.
run_one() {
  local name=$1 build=$2 seconds=$3 runs=$4
  local work=$build/fuzz-work/$name findings=$build/findings/$name harness=$build/tests/fuzz/fuzz_$name
  [ -x "$harness" ] || { echo "FAIL: no harness $harness"; return 1; }
  rm -rf "$work"
  mkdir -p "$work/corpus" "$findings"
  [ -d "tests/fuzz/corpus/$name" ] && cp -r "tests/fuzz/corpus/$name/." "$work/corpus/"
  local limit=(-max_total_time="$seconds")
  [ -n "$runs" ] && limit=(-runs="$runs")
  # A 64 MB quarantine still holds a freed block for many inputs, so a use after free within one
  # input is caught. The default 256 MB cost the allocation-heavy harnesses (OpenSSL's decoders)
  # a third more CPU time and three times the memory, spent recycling cold blocks.
  if ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=64 UBSAN_OPTIONS=print_stacktrace=1 \
    "$harness" "${limit[@]}" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work/corpus" >"$work/log" 2>&1; then
    local executed
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    echo "fuzz_$name: ${executed:-?} executions, no fault"
  else
    tail -n 60 "$work/log"
    echo "FAIL: fuzz_$name found a fault; the input is in $findings"
    return 1
  fi
}
export -f run_one
printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$build" "$seconds" "$runs"

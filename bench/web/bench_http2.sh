#!/usr/bin/env bash
# bench_http2.sh [BUILD_DIR]: HTTP/2 against HTTP/1.1 on the same web application, with h2load
# (nghttp2-client) on loopback in a namespace of its own. One server process per protocol, the
# same settings for both; prints requests per second for each and the ratio h2/h1.
# Needs a build with the web_test_server target.
source "$(dirname "$0")/../../tests/lib/ns.sh"
ns_isolate "$@"

build=$(cd "${1:-${QUORVEL_BUILD_DIR:-build}}" && pwd)
server=$build/tests/integration/http/web_test_server
requests=${BENCH_REQUESTS:-50000}
work=$(mktemp -d /tmp/quorvel-bench-h2.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for port in 8080 8081; do
  echo "{\"version\": 4.4, \"port\": $port, \"password\": \"s3cret\", \"lang\": \"en\"}" >"$work/$port.json"
done
"$server" "$work/8080.json" >"$work/h1.out" 2>&1 &
pids+=($!)
"$server" --h2c "$work/8081.json" >"$work/h2.out" 2>&1 &
pids+=($!)
ns_wait_for 30 grep -q 'server started on' "$work/h1.out"
ns_wait_for 30 grep -q 'server started on' "$work/h2.out"

# rate LABEL h2load-options URL: prints and leaves requests per second in $rps.
rate() {
  local label=$1
  shift
  h2load -n "$requests" "$@" >"$work/h2load.out" 2>&1 || { cat "$work/h2load.out"; exit 1; }
  grep -q "succeeded, 0 failed, 0 errored" "$work/h2load.out" || { cat "$work/h2load.out"; exit 1; }
  rps=$(awk '/^finished in/ {print $4}' "$work/h2load.out")
  echo "$label: $rps req/s"
}

large=/$(find "$build/www" -type f -printf '%s %P\n' | sort -n | tail -1 | cut -d' ' -f2)
echo "$requests requests each; 10 connections (HTTP/2: 10 streams at a time on each)"
for path in /api/version / "$large"; do
  rate "h1 $path" --h1 -c 10 "http://127.0.0.1:8080$path"
  h1=$rps
  rate "h2 $path" -c 10 -m 10 "http://127.0.0.1:8081$path"
  h2=$rps
  awk -v a="$h2" -v b="$h1" -v p="$path" 'BEGIN {printf "ratio h2/h1 %s: %.2f\n", p, a / b}'
done

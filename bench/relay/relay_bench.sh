#!/usr/bin/env bash
# Throughput and round trip of one WireGuard client (wireguard-go) through the relay of the
# running server, against the same client going straight to the server over UDP, measured in one
# run and alternated so both see the same machine load. Prints both, their ratio, and the
# relay's CPU time per gigabyte carried.
#
#   QUORVEL_BUILD_DIR=build bash bench/relay/relay_bench.sh [ROUNDS] [SECONDS]
#
# With QUORVEL_BASELINE_BIN set to another build of the server (an earlier commit), it instead
# compares that build's relay with this one's (QUORVEL_BIN): rounds alternate between the two,
# each on a fresh session, and it prints the throughput through the relay and the relay's CPU time
# per gigabyte of each, with their ratios.
source "$(dirname "$0")/../../tests/lib/ns.sh"
ns_isolate "$@"
source "$(dirname "$0")/../../tests/integration/relay/relay_session.sh"
trap 'status=$?; [ $status -eq 0 ] || relay_session_logs; relay_session_down' EXIT

rounds=${1:-3}
seconds=${2:-10}
ticks=$(getconf CLK_TCK)

# The iperf3 server inside the tunnel, once the client reaches the server.
start_iperf_server() {
  iperf3 -s -B 198.18.0.1 > "$RELAY_SESSION_DIR/iperf-server.log" 2>&1 &
  RELAY_SESSION_PIDS+=($!)
  ns_wait_for 10 bash -c 'ss -Hltn "sport = :5201" | grep -q LISTEN'
  ip netns exec client ping -c 3 -W 5 198.18.0.1 > /dev/null || ns_fail "no tunnel"
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# thread_ticks PID NAME: CPU ticks of the process's threads called NAME, or of all the others
# with "!NAME".
thread_ticks() {
  local pid=$1 name=$2 total=0 task comm
  for task in /proc/"$pid"/task/*; do
    comm=$(cat "$task/comm" 2>/dev/null) || continue
    if [[ $name == !* ]]; then [ "$comm" != "${name#!}" ] || continue; else [ "$comm" = "$name" ] || continue; fi
    total=$((total + $(sed 's/.*) //' "$task/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}
relay_ticks() { thread_ticks "$SERVER_PID" quorvel-relay; }
engine_ticks() { thread_ticks "$SERVER_PID" '!quorvel-relay'; }

use_relay() { relay_session_endpoint "$RELAY_FORWARDER_ENDPOINT"; }
use_direct() { relay_session_endpoint "$RELAY_DIRECT_ENDPOINT"; }
# The server roams to where the client's packets come from; a few pings take it there.
settle() { ip netns exec client ping -q -c 5 -i 0.01 -W 5 198.18.0.1 > /dev/null; }

# throughput PATH: appends "bits_per_second bytes relay_ticks forwarder_ticks engine_ticks"
# to $RELAY_SESSION_DIR/PATH
throughput() {
  local path=$1 json relay_before forwarder_before wireguard_before bps bytes
  relay_before=$(relay_ticks)
  forwarder_before=$(cpu_ticks "$FORWARDER_PID")
  wireguard_before=$(engine_ticks)
  json=$(ip netns exec client iperf3 -c 198.18.0.1 -t "$seconds" -J)
  bps=$(sed -n '/"sum_received"/,/}/p' <<< "$json" | grep '"bits_per_second"' | tr -dc '0-9.')
  bytes=$(sed -n '/"sum_received"/,/}/p' <<< "$json" | grep '"bytes"' | tr -dc 0-9)
  echo "$bps $bytes $(( $(relay_ticks) - relay_before )) \
$(( $(cpu_ticks "$FORWARDER_PID") - forwarder_before )) \
$(( $(engine_ticks) - wireguard_before ))" >> "$RELAY_SESSION_DIR/$path"
}


# compare_with_baseline: alternate rounds of the two builds' relays, each on a fresh session,
# then the figures and their ratios.
compare_with_baseline() {
  local round build bin
  for ((round = 1; round <= rounds; round++)); do
    for build in hardened baseline; do
      bin=$QUORVEL_BIN
      [ "$build" = hardened ] || bin=$QUORVEL_BASELINE_BIN
      QUORVEL_BIN=$bin relay_session_up error
      start_iperf_server
      use_relay
      settle
      throughput "$build"
      mv "$RELAY_SESSION_DIR/$build" "$results/$build.$round"
      relay_session_down
      ip netns del client
    done
  done
  cat "$results"/hardened.* > "$results/hardened"
  cat "$results"/baseline.* > "$results/baseline"
  awk -v ticks="$ticks" '
    FNR == 1 { build = FILENAME; sub(".*/", "", build) }
    { bps[build] += $1; bytes[build] += $2; relay[build] += $3; n[build]++ }
    END {
      for (b in n) {
        cpu[b] = relay[b] / ticks / (bytes[b] / 1e9)
        printf "%-8s through the relay: iperf3 TCP %7.1f Mbit/s, relay CPU %.2f s per GB (%d rounds)\n",
          b, bps[b] / n[b] / 1e6, cpu[b], n[b]
      }
      printf "hardened / baseline: throughput ratio %.3f, relay CPU per GB ratio %.3f\n",
        (bps["hardened"] / n["hardened"]) / (bps["baseline"] / n["baseline"]), cpu["hardened"] / cpu["baseline"]
    }' "$results/hardened" "$results/baseline"
}

if [ -n "${QUORVEL_BASELINE_BIN:-}" ]; then
  results=$(mktemp -d /tmp/quorvel-relay-bench.XXXXXX)
  trap 'status=$?; [ $status -eq 0 ] || relay_session_logs; relay_session_down; rm -rf "$results"' EXIT
  compare_with_baseline
  exit 0
fi

relay_session_up error
start_iperf_server

# Round trips, in many short alternations so both paths see the same moments of machine load.
for ((round = 1; round <= 10 * rounds; round++)); do
  for path in relay direct; do
    "use_$path"
    settle
    ip netns exec client ping -c 30 -i 0.005 198.18.0.1 |
      sed -n 's/.*time=\([0-9.]*\) ms/\1/p' >> "$RELAY_SESSION_DIR/$path.rtt"
  done
done

# The relay's own time on the wire: from a frame reaching the server's interface to its datagram
# reaching the WireGuard port, and from a datagram leaving the WireGuard port to its frame leaving
# the server, taken from capture timestamps while pings cross the relay one at a time. Unlike the
# round trips above, this leaves out the test's forwarder on the client's side.
use_relay
settle
tcpdump -i any -n -tt -l 'tcp port 50122 or udp port 50120' > "$RELAY_SESSION_DIR/capture" 2> /dev/null &
capture=$!
sleep 1
ip netns exec client ping -q -c 200 -i 0.005 198.18.0.1 > /dev/null
sleep 0.5
kill "$capture"
wait "$capture" 2> /dev/null
awk '
  / length [1-9]/ && /\.50122: / { if (!inbound) inbound = $1; next }
  /\.50120: UDP/ { if (inbound) { print "in", ($1 - inbound) * 1000; inbound = 0 } next }
  /\.50120 > .*UDP/ { if (!outbound) outbound = $1; next }
  / length [1-9]/ && /\.50122 > / { if (outbound) { print "out", ($1 - outbound) * 1000; outbound = 0 } }
' "$RELAY_SESSION_DIR/capture" > "$RELAY_SESSION_DIR/hops"
for way in in out; do awk -v w=$way '$1 == w { print $2 }' "$RELAY_SESSION_DIR/hops" > "$RELAY_SESSION_DIR/hop-$way"; done

for ((round = 1; round <= rounds; round++)); do
  for path in relay direct; do
    "use_$path"
    settle
    throughput "$path"
  done
done

# Round trips: the median and the fastest, the median being what a user feels on a busy machine.
percentile() { sort -n "$1" | awk -v q="$2" '{ v[NR] = $1 } END { print v[int((NR - 1) * q) + 1] }'; }
for path in relay direct; do
  printf '%s %s %s\n' "$path" "$(percentile "$RELAY_SESSION_DIR/$path.rtt" 0.5)" "$(percentile "$RELAY_SESSION_DIR/$path.rtt" 0)"
done > "$RELAY_SESSION_DIR/rtt"
hop_in=$(percentile "$RELAY_SESSION_DIR/hop-in" 0.5)
hop_out=$(percentile "$RELAY_SESSION_DIR/hop-out" 0.5)
awk -v i="$hop_in" -v o="$hop_out" -v ni="$(wc -l < "$RELAY_SESSION_DIR/hop-in")" -v no="$(wc -l < "$RELAY_SESSION_DIR/hop-out")" 'BEGIN {
  printf "relay itself, capture to capture: frame to datagram median %.3f ms (%d seen), datagram to frame median %.3f ms (%d seen): %.3f ms of each round trip\n", i, ni, o, no, i + o }'

awk -v ticks="$ticks" '
  FILENAME ~ /rtt$/ { median[$1] = $2; fastest[$1] = $3; next }
  FNR == 1 { path = FILENAME; sub(".*/", "", path) }
  { bps[path] += $1; bytes[path] += $2; relay[path] += $3; fwd[path] += $4; wg[path] += $5; n[path]++ }
  END {
    for (p in n) {
      printf "%-6s ping median %.3f ms (fastest %.3f ms)   iperf3 TCP %7.1f Mbit/s\n",
        p, median[p], fastest[p], bps[p] / n[p] / 1e6
    }
    printf "relay adds %.3f ms to the median round trip (%.3f ms to the fastest) and keeps %.0f%% of direct throughput\n",
      median["relay"] - median["direct"], fastest["relay"] - fastest["direct"], 100 * bps["relay"] / bps["direct"]
    gb = bytes["relay"] / 1e9
    printf "relay CPU: %.2f s per GB carried (%.2f s for %.2f GB); test forwarder: %.2f s per GB\n",
      relay["relay"] / ticks / gb, relay["relay"] / ticks, gb, fwd["relay"] / ticks / gb
    printf "for scale, the rest of the server (its WireGuard engine): %.2f s per GB through the relay, %.2f s per GB direct\n",
      wg["relay"] / ticks / gb, wg["direct"] / ticks / (bytes["direct"] / 1e9)
  }' "$RELAY_SESSION_DIR/rtt" "$RELAY_SESSION_DIR/relay" "$RELAY_SESSION_DIR/direct"

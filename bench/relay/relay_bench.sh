#!/usr/bin/env bash
# Throughput and round trip of one WireGuard client (wireguard-go) through the relay, against
# the same client going straight to the server over UDP, measured in one run and alternated so
# both see the same machine load. Prints both, their ratio, and the relay's CPU time per
# gigabyte carried.
#
#   QUORVEL_BUILD_DIR=build bash bench/relay/relay_bench.sh [ROUNDS] [SECONDS]
source "$(dirname "$0")/../../tests/lib/ns.sh"
ns_isolate "$@"
source "$(dirname "$0")/../../tests/integration/relay/wg_pair.sh"
wg_pair_up

rounds=${1:-3}
seconds=${2:-10}
ticks=$(getconf CLK_TCK)

iperf3 -s -B 10.201.0.1 > "$WG_PAIR_DIR/iperf-server.log" 2>&1 &
WG_PAIR_PIDS+=($!)
ns_wait_for 10 bash -c 'ss -Hltn "sport = :5201" | grep -q LISTEN'
ip netns exec client ping -c 3 -W 5 10.201.0.1 > /dev/null || ns_fail "no tunnel"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

use_relay() { wg set wgc peer "$WG_PAIR_SERVER_PUB" endpoint 127.0.0.1:51821; }
use_direct() { wg set wgc peer "$WG_PAIR_SERVER_PUB" endpoint 10.200.0.1:51820; }
# The server roams to where the client's packets come from; a few pings take it there.
settle() { ip netns exec client ping -q -c 5 -i 0.01 -W 5 10.201.0.1 > /dev/null; }

# Round trips, in many short alternations so both paths see the same moments of machine load.
for ((round = 1; round <= 10 * rounds; round++)); do
  for path in relay direct; do
    "use_$path"
    settle
    ip netns exec client ping -c 30 -i 0.005 10.201.0.1 |
      sed -n 's/.*time=\([0-9.]*\) ms/\1/p' >> "$WG_PAIR_DIR/$path.rtt"
  done
done

# throughput PATH: appends "bits_per_second bytes relay_ticks forwarder_ticks wireguard_ticks"
# to $WG_PAIR_DIR/PATH
throughput() {
  local path=$1 json relay_before forwarder_before wireguard_before bps bytes
  relay_before=$(cpu_ticks "$RELAY_PID")
  forwarder_before=$(cpu_ticks "$FORWARDER_PID")
  wireguard_before=$(cpu_ticks "$SERVER_WG_PID")
  json=$(ip netns exec client iperf3 -c 10.201.0.1 -t "$seconds" -J)
  bps=$(sed -n '/"sum_received"/,/}/p' <<< "$json" | grep '"bits_per_second"' | tr -dc '0-9.')
  bytes=$(sed -n '/"sum_received"/,/}/p' <<< "$json" | grep '"bytes"' | tr -dc 0-9)
  echo "$bps $bytes $(( $(cpu_ticks "$RELAY_PID") - relay_before )) \
$(( $(cpu_ticks "$FORWARDER_PID") - forwarder_before )) \
$(( $(cpu_ticks "$SERVER_WG_PID") - wireguard_before ))" >> "$WG_PAIR_DIR/$path"
}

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
  printf '%s %s %s\n' "$path" "$(percentile "$WG_PAIR_DIR/$path.rtt" 0.5)" "$(percentile "$WG_PAIR_DIR/$path.rtt" 0)"
done > "$WG_PAIR_DIR/rtt"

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
    printf "for scale, the server'"'"'s wireguard-go: %.2f s per GB through the relay, %.2f s per GB direct\n",
      wg["relay"] / ticks / gb, wg["direct"] / ticks / (bytes["direct"] / 1e9)
  }' "$WG_PAIR_DIR/rtt" "$WG_PAIR_DIR/relay" "$WG_PAIR_DIR/direct"

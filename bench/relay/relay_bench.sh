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

# measure PATH: appends "rtt_ms bits_per_second bytes relay_ticks forwarder_ticks wireguard_ticks"
# to $WG_PAIR_DIR/PATH
measure() {
  local path=$1 rtt json relay_before forwarder_before wireguard_before
  ip netns exec client ping -q -c 3 -W 5 10.201.0.1 > /dev/null  # let the endpoint settle
  rtt=$(ip netns exec client ping -q -c 300 -i 0.005 10.201.0.1 | awk -F/ '/^rtt/ {print $5}')
  relay_before=$(cpu_ticks "$RELAY_PID")
  forwarder_before=$(cpu_ticks "$FORWARDER_PID")
  wireguard_before=$(cpu_ticks "$SERVER_WG_PID")
  json=$(ip netns exec client iperf3 -c 10.201.0.1 -t "$seconds" -J)
  local bps bytes
  bps=$(sed -n '/"sum_received"/,/}/p' <<< "$json" | grep '"bits_per_second"' | tr -dc '0-9.')
  bytes=$(sed -n '/"sum_received"/,/}/p' <<< "$json" | grep '"bytes"' | tr -dc 0-9)
  echo "$rtt $bps $bytes $(( $(cpu_ticks "$RELAY_PID") - relay_before )) \
$(( $(cpu_ticks "$FORWARDER_PID") - forwarder_before )) \
$(( $(cpu_ticks "$SERVER_WG_PID") - wireguard_before ))" >> "$WG_PAIR_DIR/$path"
}

use_relay() { wg set wgc peer "$WG_PAIR_SERVER_PUB" endpoint 127.0.0.1:51821; }
use_direct() { wg set wgc peer "$WG_PAIR_SERVER_PUB" endpoint 10.200.0.1:51820; }

for ((round = 1; round <= rounds; round++)); do
  use_relay
  measure relay
  use_direct
  measure direct
done

awk -v ticks="$ticks" '
  FNR == 1 { path = FILENAME; sub(".*/", "", path) }
  { rtt[path] += $1; bps[path] += $2; bytes[path] += $3; relay[path] += $4; fwd[path] += $5
    wg[path] += $6; n[path]++ }
  END {
    for (p in n) {
      printf "%-6s rtt %.3f ms   throughput %7.1f Mbit/s\n", p, rtt[p] / n[p], bps[p] / n[p] / 1e6
    }
    printf "relay adds %.3f ms to the round trip and keeps %.0f%% of direct throughput\n",
      rtt["relay"] / n["relay"] - rtt["direct"] / n["direct"], 100 * bps["relay"] / bps["direct"]
    gb = bytes["relay"] / 1e9
    printf "relay CPU: %.2f s per GB carried (%.2f s for %.2f GB); test forwarder: %.2f s per GB\n",
      relay["relay"] / ticks / gb, relay["relay"] / ticks, gb, fwd["relay"] / ticks / gb
    printf "for scale, the server'"'"'s wireguard-go: %.2f s per GB through the relay, %.2f s per GB direct\n",
      wg["relay"] / ticks / gb, wg["direct"] / ticks / (bytes["direct"] / 1e9)
  }' "$WG_PAIR_DIR/relay" "$WG_PAIR_DIR/direct"

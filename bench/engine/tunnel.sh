#!/usr/bin/env bash
# Tunnel throughput and latency: the engine against wireguard-go, between two namespaces.
# One run measures engine-to-engine, engine-to-wireguard-go and wireguard-go-to-wireguard-go
# (iperf3 TCP from a to b, then ping), alternating the configurations over several rounds, and
# prints each figure with its ratio to wireguard-go-to-wireguard-go and the engines' peak memory.
#
#   QUORVEL_BUILD_DIR=build bash bench/engine/tunnel.sh [SECONDS] [ROUNDS]
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
SECONDS_PER_RUN=${1:-5}
ROUNDS=${2:-3}

if [ "${1:-}" = --one ]; then
  # One configuration in fresh namespaces: prints "<bits/s> <ping avg ms> <peak KiB a> <peak KiB b>".
  shift
  source "$HERE/../../tests/integration/engine/lib.sh"
  ns_isolate --one "$@"
  kind_a=$1 kind_b=$2 seconds=$3
  engine_setup_hosts >/dev/null
  engine_start a "$kind_a" wga
  engine_start b "$kind_b" wgb
  engine_configure
  ip netns exec a ping -c 2 -i 0.2 -W 2 10.9.0.2 >/dev/null
  ip netns exec b iperf3 -s -D -1 >/dev/null
  sleep 0.3
  bits=$(ip netns exec a iperf3 -c 10.9.0.2 -t "$seconds" -J |
    python3 -c "import json,sys; print(json.load(sys.stdin)['end']['sum_received']['bits_per_second'])")
  latency=$(ip netns exec a ping -q -c 100 -i 0.01 10.9.0.2 | awk -F/ '/^rtt/ { print $5 }')
  peak() { awk '/VmHWM/ { print $2 }' "/proc/$(cat "$WORK/$1.pid")/status"; }
  echo "$bits $latency $(peak wga) $(peak wgb)"
  exit 0
fi

declare -A bits latency memory
configs=("engine engine" "engine wireguard-go" "wireguard-go wireguard-go")
for round in $(seq "$ROUNDS"); do
  for config in "${configs[@]}"; do
    read -r b l ma mb < <(bash "$0" --one $config "$SECONDS_PER_RUN")
    bits[$config]="${bits[$config]:-} $b"
    latency[$config]="${latency[$config]:-} $l"
    memory[$config]="${memory[$config]:-} $ma"
    echo "round $round: $config: $(awk -v b="$b" 'BEGIN { printf "%.0f Mbit/s", b / 1e6 }'), ping $l ms, peak a ${ma} KiB" >&2
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
base_bits=$(echo "${bits[wireguard-go wireguard-go]}" | median)
base_latency=$(echo "${latency[wireguard-go wireguard-go]}" | median)
echo
printf '%-28s %12s %8s %12s %8s %14s\n' configuration "Mbit/s" ratio "ping ms" ratio "peak KiB (a)"
for config in "${configs[@]}"; do
  b=$(echo "${bits[$config]}" | median)
  l=$(echo "${latency[$config]}" | median)
  m=$(echo "${memory[$config]}" | tr ' ' '\n' | sort -g | tail -1)
  awk -v c="$config" -v b="$b" -v l="$l" -v bb="$base_bits" -v bl="$base_latency" -v m="$m" \
    'BEGIN { printf "%-28s %12.0f %8.2f %12.3f %8.2f %14s\n", c, b / 1e6, b / bb, l, l / bl, m }'
done

#!/usr/bin/env bash
# Tunnel throughput, CPU cost and latency: the engine against wireguard-go, between two
# namespaces. One run measures engine-to-engine, wireguard-go-to-wireguard-go and, when a
# baseline build is given, the baseline engine to itself (iperf3 TCP from a to b, then ping),
# alternating the configurations over several rounds so that all see the same machine load.
# For each it prints the median throughput, the CPU seconds per Gbit carried (both tunnel ends,
# both iperf3 ends and the kernel's softirq threads, from /proc accounting), the median ping,
# the engines' peak memory, and the ratios against wireguard-go and against the baseline.
#
#   QUORVEL_BUILD_DIR=build [QUORVEL_BASELINE_DIR=/path/to/old/build] bash bench/engine/tunnel.sh [SECONDS] [ROUNDS]
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
SECONDS_PER_RUN=${1:-5}
ROUNDS=${2:-3}

if [ "${1:-}" = --one ]; then
  # One configuration in fresh namespaces:
  # prints "<bits/s> <CPU ticks> <ticks per second> <ping median ms> <peak KiB a> <peak KiB b>".
  shift
  source "$HERE/../../tests/integration/engine/lib.sh"
  ns_isolate --one "$@"
  kind=$1 seconds=$2
  if [ "$kind" = baseline ]; then
    DRIVER="${QUORVEL_BASELINE_DIR:?}/tests/integration/engine/wg-engine-driver"
    kind=engine
  fi
  engine_setup_hosts >/dev/null
  engine_start a "$kind" wga
  engine_start b "$kind" wgb
  engine_configure
  ip netns exec a ping -c 2 -i 0.2 -W 2 10.9.0.2 >/dev/null
  ip netns exec b iperf3 -s -D -I "$WORK/iperf3.pid" >/dev/null  # stopped with the engines
  ns_wait_for 5 test -s "$WORK/iperf3.pid"
  sleep 0.3
  # utime + stime of a process and of the children it has waited for, in clock ticks.
  ticks_of() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 + $14 + $15 }'; }
  # Network work that the kernel defers to its softirq threads is the tunnel's too (nothing else
  # on the machine moves packets in bulk meanwhile).
  softirq_threads=$(pgrep '^ksoftirqd/' || true)
  engines_and_server() {
    local total=$(($(ticks_of "$(cat "$WORK/wga.pid")") + $(ticks_of "$(cat "$WORK/wgb.pid")") + $(ticks_of "$(cat "$WORK/iperf3.pid")")))
    for pid in $softirq_threads; do total=$((total + $(ticks_of "$pid"))); done
    echo "$total"
  }
  before=$(engines_and_server)
  # The client runs in a shell of its own, whose children's times then hold the client's.
  client=$(bash -c 'ip netns exec a iperf3 -c 10.9.0.2 -t "$1" -J > "$2"; sed "s/.*) //" /proc/$$/stat | awk "{ print \$14 + \$15 }"' \
    _ "$seconds" "$WORK/iperf3.json")
  after=$(engines_and_server)
  bits=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['end']['sum_received']['bits_per_second'])" "$WORK/iperf3.json")
  latency=$(ip netns exec a ping -c 100 -i 0.01 10.9.0.2 |
    sed -n 's/.*time=\([0-9.]*\) ms/\1/p' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  peak() { awk '/VmHWM/ { print $2 }' "/proc/$(cat "$WORK/$1.pid")/status"; }
  echo "$bits $((after - before + client)) $(getconf CLK_TCK) $latency $(peak wga) $(peak wgb)"
  exit 0
fi

[ "$(id -u)" = 0 ] || { echo "run as root (namespaces)" >&2; exit 1; }
configs=(engine wireguard-go)
if [ -n "${QUORVEL_BASELINE_DIR:-}" ]; then
  [ -x "$QUORVEL_BASELINE_DIR/tests/integration/engine/wg-engine-driver" ] ||
    { echo "no wg-engine-driver under $QUORVEL_BASELINE_DIR" >&2; exit 1; }
  configs+=(baseline)
fi

declare -A bits cpu latency memory
for round in $(seq "$ROUNDS"); do
  for config in "${configs[@]}"; do
    read -r b ticks hz l ma mb < <(bash "$0" --one "$config" "$SECONDS_PER_RUN")
    # CPU seconds per Gbit carried: ticks / hz over (bits/s * seconds / 1e9).
    c=$(awk -v t="$ticks" -v hz="$hz" -v b="$b" -v s="$SECONDS_PER_RUN" 'BEGIN { printf "%.3f", (t / hz) / (b * s / 1e9) }')
    bits[$config]="${bits[$config]:-} $b"
    cpu[$config]="${cpu[$config]:-} $c"
    latency[$config]="${latency[$config]:-} $l"
    memory[$config]="${memory[$config]:-} $ma $mb"
    printf 'round %s: %-13s %6.0f Mbit/s  %s CPU-s/Gbit  ping %s ms  peak %s / %s KiB\n' \
      "$round" "$config" "$(awk -v b="$b" 'BEGIN { print b / 1e6 }')" "$c" "$l" "$ma" "$mb" >&2
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A m_bits m_cpu m_latency
for config in "${configs[@]}"; do
  m_bits[$config]=$(echo "${bits[$config]}" | median)
  m_cpu[$config]=$(echo "${cpu[$config]}" | median)
  m_latency[$config]=$(echo "${latency[$config]}" | median)
done

echo
echo "medians of $ROUNDS rounds of ${SECONDS_PER_RUN} s, alternated; ratios against wireguard-go (wg-go)${QUORVEL_BASELINE_DIR:+ and the baseline}"
printf '%-13s %9s %8s %11s %8s %9s %8s %10s\n' both-ends "Mbit/s" "x wg-go" "CPU-s/Gbit" "x wg-go" "ping ms" "x wg-go" "peak KiB"
for config in "${configs[@]}"; do
  peak=$(echo "${memory[$config]}" | tr ' ' '\n' | sort -g | tail -1)
  awk -v c="$config" -v b="${m_bits[$config]}" -v cpu="${m_cpu[$config]}" -v l="${m_latency[$config]}" \
    -v bb="${m_bits[wireguard-go]}" -v bc="${m_cpu[wireguard-go]}" -v bl="${m_latency[wireguard-go]}" -v m="$peak" \
    'BEGIN { printf "%-13s %9.0f %8.2f %11.3f %8.2f %9.3f %8.2f %10s\n", c, b / 1e6, b / bb, cpu, cpu / bc, l, l / bl, m }'
done
if [ -n "${QUORVEL_BASELINE_DIR:-}" ]; then
  awk -v b="${m_bits[engine]}" -v c="${m_cpu[engine]}" -v l="${m_latency[engine]}" \
    -v bb="${m_bits[baseline]}" -v bc="${m_cpu[baseline]}" -v bl="${m_latency[baseline]}" \
    'BEGIN { printf "engine against baseline: throughput x%.2f, CPU per Gbit x%.2f, ping x%.2f\n", b / bb, c / bc, l / bl }'
fi

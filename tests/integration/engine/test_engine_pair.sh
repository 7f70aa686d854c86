#!/usr/bin/env bash
# Two engines facing each other: handshake, ping over IPv4 and IPv6, TCP both ways through the
# offload paths (segmentation on read, coalescing on write, UDP GSO), and once more with the TUN
# offloads switched off.
source "$(dirname "$0")/lib.sh"
ns_isolate "$@"

run_pair() {
  engine_setup_hosts
  engine_start a engine wga
  engine_start b engine wgb
  engine_configure
  ip netns exec a ping -c 3 -i 0.2 -W 2 10.9.0.2 >/dev/null || fail "ping ($1)"
  ip netns exec b ping -6 -c 3 -i 0.2 -W 2 fd09::1 >/dev/null || fail "IPv6 ping ($1)"
  ip netns exec b iperf3 -s -D -1 -p 5201 >/dev/null
  sleep 0.3
  ip netns exec a iperf3 -c 10.9.0.2 -p 5201 -t 2 -J > "$WORK/up.json" || fail "iperf3 up ($1)"
  ip netns exec b iperf3 -s -D -1 -p 5202 >/dev/null
  sleep 0.3
  ip netns exec a iperf3 -c fd09::2 -p 5202 -t 2 -R -J > "$WORK/down.json" || fail "iperf3 down over IPv6 ($1)"
  for direction in up down; do
    bytes=$(python3 -c "import json,sys; print(int(json.load(open(sys.argv[1]))['end']['sum_received']['bytes']))" "$WORK/$direction.json")
    echo "$1 $direction: $bytes bytes"
    [ "$bytes" -gt 1000000 ] || fail "TCP $direction moved only $bytes bytes ($1)"
  done
  engine_teardown_keep_going
}

# Between the two runs everything goes, namespaces included.
engine_teardown_keep_going() {
  for pidfile in "$WORK"/*.pid; do kill "$(cat "$pidfile")" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del a
  ip netns del b
  rm -rf "$WORK"
  trap - EXIT
}

run_pair "offloads on"
QUORVEL_ENGINE_OFFLOAD=0 run_pair "offloads off"
echo PASS

#!/usr/bin/env bash
# A real WireGuard session (wireguard-go on both ends) carried through the relay: the handshake,
# a ping and a TCP transfer, with the server seeing its client at the relay's UDP socket.
source "$(dirname "$0")/../../lib/ns.sh"
ns_isolate "$@"
source "$(dirname "$0")/wg_pair.sh"
wg_pair_up

show_logs() {
  local log
  for log in "$WG_PAIR_DIR"/*.log; do
    echo "--- $log" >&2
    tail -n 20 "$log" >&2
  done
}
trap 'status=$?; [ $status -eq 0 ] || show_logs; wg_pair_down' EXIT

ip netns exec client ping -c 3 -W 5 10.201.0.1 || ns_fail "no ping through the relay"

handshake=$(wg show wgs latest-handshakes | awk '{print $2}')
[ "${handshake:-0}" -gt 0 ] || ns_fail "the server saw no handshake"
# The server must know its client by the relay's socket on the loopback address.
endpoint=$(wg show wgs endpoints | awk '{print $2}')
[[ $endpoint == 127.0.0.1:* && $endpoint != 127.0.0.1:51821 ]] ||
  ns_fail "server sees its client at $endpoint, not at the relay's socket"

iperf3 -s -B 10.201.0.1 > "$WG_PAIR_DIR/iperf-server.log" 2>&1 &
WG_PAIR_PIDS+=($!)
ns_wait_for 10 bash -c 'ss -Hltn "sport = :5201" | grep -q LISTEN'
# Both directions: the client sending, then (-R) the server sending.
for direction in "" -R; do
  ip netns exec client iperf3 -c 10.201.0.1 -n 20M $direction -J > "$WG_PAIR_DIR/iperf.json" ||
    ns_fail "TCP transfer through the relay failed (${direction:-upload})"
  received=$(sed -n '/"sum_received"/,/}/p' "$WG_PAIR_DIR/iperf.json" | grep '"bytes"' | tr -dc 0-9)
  [ "${received:-0}" -gt 0 ] || ns_fail "nothing arrived (${direction:-upload})"
  echo "transfer ${direction:-upload}: $received bytes received"
done
echo "PASS: handshake, ping and TCP transfers both ways through the relay"

#!/usr/bin/env bash
# A real WireGuard session carried through the relay of the running server: a wireguard-go
# client set up from the configuration the API hands out, its datagrams carried over WebSocket by
# a forwarder; the handshake, a ping and TCP transfers both ways, with the server seeing its
# client at the relay's UDP socket on the loopback address.
source "$(dirname "$0")/../../lib/ns.sh"
ns_isolate "$@"
source "$(dirname "$0")/relay_session.sh"
trap 'status=$?; [ $status -eq 0 ] || relay_session_logs; relay_session_down' EXIT
relay_session_up info

ip netns exec client ping -c 3 -W 5 198.18.0.1 || ns_fail "no ping through the relay"

handshake=$(wg show quorvel latest-handshakes | awk '{print $2}')
[ "${handshake:-0}" -gt 0 ] || ns_fail "the server saw no handshake"
endpoint=$(wg show quorvel endpoints | awk '{print $2}')
[[ $endpoint == 127.0.0.1:* && $endpoint != 127.0.0.1:50120 ]] ||
  ns_fail "server sees its client at $endpoint, not at the relay's socket"

iperf3 -s -B 198.18.0.1 > "$RELAY_SESSION_DIR/iperf-server.log" 2>&1 &
RELAY_SESSION_PIDS+=($!)
ns_wait_for 10 bash -c 'ss -Hltn "sport = :5201" | grep -q LISTEN'
# Both directions: the client sending, then (-R) the server sending.
for direction in "" -R; do
  ip netns exec client iperf3 -c 198.18.0.1 -n 20M $direction -J > "$RELAY_SESSION_DIR/iperf.json" ||
    ns_fail "TCP transfer through the relay failed (${direction:-upload})"
  received=$(sed -n '/"sum_received"/,/}/p' "$RELAY_SESSION_DIR/iperf.json" | grep '"bytes"' | tr -dc 0-9)
  [ "${received:-0}" -gt 0 ] || ns_fail "nothing arrived (${direction:-upload})"
  echo "transfer ${direction:-upload}: $received bytes received"
done

! grep -q 'error while' "$RELAY_SESSION_DIR/server/quorvel.log" ||
  ns_fail "the relay logged an error while the session ran"
echo "PASS: handshake, ping and TCP transfers both ways through the relay of the running server"

# Sourced by the relay's test and benchmark: a WireGuard client and server joined through the
# relay, each in a network namespace of its own.
#
#   server side (the test's own namespace): wireguard-go "wgs" on 127.0.0.1:51820 (10.201.0.1),
#     the relay on :50122 in front of it;
#   client side (namespace "client", 10.200.0.2 over a veth pair to 10.200.0.1): wireguard-go
#     "wgc" (10.201.0.2) whose endpoint is the forwarder on 127.0.0.1:51821, which speaks
#     WebSocket to the relay.
#
# Needs QUORVEL_BUILD_DIR; call wg_pair_up after ns_isolate. Every process started here is
# stopped by wg_pair_down (run on exit).

WG_PAIR_TOOLS=$QUORVEL_BUILD_DIR/tests/integration/relay
WG_PAIR_PIDS=()
RELAY_PID=
FORWARDER_PID=
SERVER_WG_PID=

wg_pair_down() {
  local pid
  for pid in "${WG_PAIR_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  [ -z "${WG_PAIR_DIR:-}" ] || rm -rf "$WG_PAIR_DIR"
}

wg_pair_up() {
  WG_PAIR_DIR=$(mktemp -d /tmp/quorvel-relay.XXXXXX)
  trap wg_pair_down EXIT
  local dir=$WG_PAIR_DIR
  umask 077

  ip netns add client
  ip link add veth-s type veth peer name veth-c netns client
  ip addr add 10.200.0.1/24 dev veth-s
  ip link set veth-s up
  ip -n client addr add 10.200.0.2/24 dev veth-c
  ip -n client link set veth-c up
  ip -n client link set lo up

  wg genkey > "$dir/server.key"
  wg genkey > "$dir/client.key"
  local server_pub client_pub
  server_pub=$(wg pubkey < "$dir/server.key")
  WG_PAIR_SERVER_PUB=$server_pub
  client_pub=$(wg pubkey < "$dir/client.key")

  wireguard-go -f wgs > "$dir/wgs.log" 2>&1 &
  SERVER_WG_PID=$!
  WG_PAIR_PIDS+=($SERVER_WG_PID)
  ns_wait_for 10 test -S /var/run/wireguard/wgs.sock
  wg set wgs listen-port 51820 private-key "$dir/server.key" peer "$client_pub" allowed-ips 10.201.0.2/32
  ip addr add 10.201.0.1/24 dev wgs
  ip link set wgs up

  "$WG_PAIR_TOOLS/quorvel_relay_driver" :50122 51820 > "$dir/relay.log" 2>&1 &
  RELAY_PID=$!
  WG_PAIR_PIDS+=($RELAY_PID)
  ns_wait_for 10 bash -c 'ss -Hltn "sport = :50122" | grep -q LISTEN'

  ip netns exec client "$WG_PAIR_TOOLS/quorvel_ws_forwarder" 127.0.0.1:51821 10.200.0.1:50122 \
    > "$dir/forwarder.log" 2>&1 &
  FORWARDER_PID=$!
  WG_PAIR_PIDS+=($FORWARDER_PID)
  ns_wait_for 10 grep -q connected "$dir/forwarder.log"

  ip netns exec client wireguard-go -f wgc > "$dir/wgc.log" 2>&1 &
  WG_PAIR_PIDS+=($!)
  ns_wait_for 10 test -S /var/run/wireguard/wgc.sock
  wg set wgc private-key "$dir/client.key" peer "$server_pub" endpoint 127.0.0.1:51821 \
    allowed-ips 10.201.0.1/32 persistent-keepalive 25
  ip -n client addr add 10.201.0.2/24 dev wgc
  ip -n client link set wgc up
}

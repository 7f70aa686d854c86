# Sourced by the relay's test and benchmark: the real server with one WireGuard client that
# reaches it through the relay, each in a network namespace of its own.
#
#   server (the caller's namespace): quorvel with its user-space WireGuard on :50120
#     (198.18.0.1/15), the relay on :50122 and the web API on 127.0.0.1:50121; outward
#     interface veth-s, 10.200.0.1/24;
#   client (namespace "client", 10.200.0.2 on veth-c): wireguard-go "wgc" set up from the
#     configuration the API hands out for a new client, with its endpoint moved to the forwarder
#     on 127.0.0.1:51821, which speaks WebSocket to the relay at 10.200.0.1:50122.
#
# Needs QUORVEL_BIN and QUORVEL_BUILD_DIR; call relay_session_up after ns_isolate, with the log
# level as its argument, after setting a trap on EXIT that calls relay_session_down, which stops
# every process started here (and relay_session_logs first, to show what went wrong).

source "$(dirname "${BASH_SOURCE[0]}")/../../lib/config.sh"

RELAY_SESSION_PIDS=()
SERVER_PID=
FORWARDER_PID=
RELAY_DIRECT_ENDPOINT=10.200.0.1:50120
RELAY_FORWARDER_ENDPOINT=127.0.0.1:51821

relay_session_down() {
  local pid
  for pid in "${RELAY_SESSION_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  [ -z "${RELAY_SESSION_DIR:-}" ] || rm -rf "$RELAY_SESSION_DIR"
  # Nothing of this session is signalled again, even if its process numbers come back.
  RELAY_SESSION_PIDS=()
  RELAY_SESSION_DIR=
}

relay_session_logs() {
  local log
  [ -n "${RELAY_SESSION_DIR:-}" ] || return 0
  for log in "$RELAY_SESSION_DIR"/*.log "$RELAY_SESSION_DIR"/server/*.log; do
    [ -f "$log" ] || continue
    echo "--- $log" >&2
    tail -n 20 "$log" >&2
  done
}

relay_session_hosts() {
  ip netns add client
  ip link add veth-s type veth peer name veth-c netns client
  ip addr add 10.200.0.1/24 dev veth-s
  ip link set veth-s up
  ip -n client addr add 10.200.0.2/24 dev veth-c
  ip -n client link set veth-c up
  ip -n client link set lo up
}

# relay_session_server LOG_LEVEL: starts quorvel from a program directory of its own.
relay_session_server() {
  local dir=$RELAY_SESSION_DIR/server
  mkdir -p "$dir"
  cp "${QUORVEL_BIN:?QUORVEL_BIN is not set}" "$dir/quorvel"
  RELAY_SERVER_KEY=$(wg genkey)
  write_test_config "$dir" host='"10.200.0.1"' password='"relay test"' log_level="\"$1\"" \
    wg_private_key="\"$RELAY_SERVER_KEY\"" wg_device='"veth-s"'
  (cd "$dir" && exec ./quorvel > "$dir/stdout.log" 2>&1) &
  SERVER_PID=$!
  RELAY_SESSION_PIDS+=($SERVER_PID)
  ns_wait_for 60 curl -sf http://127.0.0.1:50121/api/version
  ns_wait_for 10 bash -c 'ss -Hltn "sport = :50122" | grep -q LISTEN'
}

# Creates a client through the API and writes its configuration, stripped to what `wg setconf`
# reads, to $RELAY_SESSION_DIR/client.wg.
relay_session_new_client() {
  local dir=$RELAY_SESSION_DIR api=http://127.0.0.1:50121/api jar=$RELAY_SESSION_DIR/cookies json id
  curl -sf -c "$jar" -H 'Content-Type: application/json' -d '{"password":"relay test"}' "$api/session" ||
    ns_fail "login failed"
  json=$(curl -sf -b "$jar" -H 'Content-Type: application/json' -d '{"name":"relayed"}' \
    "$api/wireguard/client") || ns_fail "creating a client failed"
  id=$(sed -E 's/.*"id":"([^"]+)".*/\1/' <<< "$json")
  curl -sf -b "$jar" "$api/wireguard/client/$id/configuration" > "$dir/client.conf" ||
    ns_fail "downloading the client's configuration failed"
  grep -qx "Endpoint = $RELAY_DIRECT_ENDPOINT" "$dir/client.conf" ||
    ns_fail "unexpected endpoint in $(cat "$dir/client.conf")"
  grep -vE '^(Address|DNS|MTU) = ' "$dir/client.conf" > "$dir/client.wg"
}

relay_session_up() {
  RELAY_SESSION_DIR=$(mktemp -d /tmp/quorvel-relay.XXXXXX)
  local dir=$RELAY_SESSION_DIR tools=$QUORVEL_BUILD_DIR/tests/integration/relay
  umask 077

  relay_session_hosts
  relay_session_server "${1:-error}"
  relay_session_new_client

  ip netns exec client "$tools/quorvel_ws_forwarder" "$RELAY_FORWARDER_ENDPOINT" 10.200.0.1:50122 \
    > "$dir/forwarder.log" 2>&1 &
  FORWARDER_PID=$!
  RELAY_SESSION_PIDS+=($FORWARDER_PID)
  ns_wait_for 10 grep -q connected "$dir/forwarder.log"

  ip netns exec client wireguard-go -f wgc > "$dir/wgc.log" 2>&1 &
  RELAY_SESSION_PIDS+=($!)
  ns_wait_for 10 test -S /var/run/wireguard/wgc.sock
  ip netns exec client wg setconf wgc "$dir/client.wg"
  RELAY_SERVER_PUB=$(wg pubkey <<< "$RELAY_SERVER_KEY")
  relay_session_endpoint "$RELAY_FORWARDER_ENDPOINT"
  ip -n client addr add 198.18.0.2/15 dev wgc
  ip -n client link set wgc mtu 1420 up
}

# Points the client at the server directly (RELAY_DIRECT_ENDPOINT) or through the relay
# (RELAY_FORWARDER_ENDPOINT).
relay_session_endpoint() {
  ip netns exec client wg set wgc peer "$RELAY_SERVER_PUB" endpoint "$1"
}

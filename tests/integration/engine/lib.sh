# Shared set-up of the engine's interoperation tests: two namespaces "a" and "b" joined by a
# veth pair, the engine (wg-engine-driver) in a, a WireGuard peer of either kind in b.
#   a: 192.168.50.1 fd50::1 on veth "va"; tunnel wga 10.9.0.1/24 fd09::1/64, port 51820
#   b: 192.168.50.2 fd50::2 on veth "vb"; tunnel wgb 10.9.0.2/24 fd09::2/64, port 51821

source "$(dirname "${BASH_SOURCE[0]}")/../../lib/ns.sh"

DRIVER="${QUORVEL_BUILD_DIR:?QUORVEL_BUILD_DIR is not set}/tests/integration/engine/wg-engine-driver"
[ -x "$DRIVER" ] || { echo "SKIP: $DRIVER is not built"; exit 0; }

engine_setup_hosts() {
  WORK=$(mktemp -d /tmp/quorvel-engine.XXXXXX)
  trap 'engine_teardown' EXIT
  ip netns add a
  ip netns add b
  ip link add va netns a type veth peer name vb netns b
  ip -n a link set lo up
  ip -n b link set lo up
  ip -n a addr add 192.168.50.1/24 dev va
  ip -n b addr add 192.168.50.2/24 dev vb
  ip -n a addr add fd50::1/64 dev va nodad
  ip -n b addr add fd50::2/64 dev vb nodad
  ip -n a link set va up
  ip -n b link set vb up
  for side in a b; do
    (umask 077; wg genkey > "$WORK/key-$side")
    wg pubkey < "$WORK/key-$side" > "$WORK/pub-$side"
  done
  PUB_A=$(cat "$WORK/pub-a")
  PUB_B=$(cat "$WORK/pub-b")
}

# engine_start NAMESPACE KIND IFACE: KIND is "engine" or "wireguard-go".
engine_start() {
  local ns=$1 kind=$2 iface=$3
  if [ "$kind" = engine ]; then
    ip netns exec "$ns" "$DRIVER" "$iface" 1420 >"$WORK/$iface.log" 2>&1 &
  else
    WG_PROCESS_FOREGROUND=1 ip netns exec "$ns" wireguard-go "$iface" >"$WORK/$iface.log" 2>&1 &
  fi
  echo $! > "$WORK/$iface.pid"
  ns_wait_for 10 test -S "/var/run/wireguard/$iface.sock"
}

# engine_configure: keys, ports, each side's peer and the tunnel addresses.
engine_configure() {
  ip netns exec a wg set wga private-key "$WORK/key-a" listen-port 51820 \
    peer "$PUB_B" allowed-ips 10.9.0.2/32,fd09::2/128 endpoint 192.168.50.2:51821
  ip netns exec b wg set wgb private-key "$WORK/key-b" listen-port 51821 \
    peer "$PUB_A" allowed-ips 10.9.0.1/32,fd09::1/128 endpoint 192.168.50.1:51820
  ip -n a addr add 10.9.0.1/24 dev wga
  ip -n a addr add fd09::1/64 dev wga nodad
  ip -n b addr add 10.9.0.2/24 dev wgb
  ip -n b addr add fd09::2/64 dev wgb nodad
  ip -n a link set wga up
  ip -n b link set wgb up
}

engine_teardown() {
  local status=$?
  set +e
  for pidfile in "$WORK"/*.pid; do
    [ -e "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null
  done
  wait 2>/dev/null
  if [ "${TEST_FAILED:-0}" = 1 ]; then
    for log in "$WORK"/*.log; do echo "== $log"; tail -30 "$log"; done
  fi
  rm -rf "$WORK"
  exit $status
}

fail() {
  TEST_FAILED=1
  ns_fail "$@"
}

# transfer NS IFACE PEER: "<received> <sent>" bytes of that peer as `wg show` reports them.
transfer() {
  ip netns exec "$1" wg show "$2" transfer | awk -v peer="$3" '$1 == peer { print $2, $3 }'
}

latest_handshake() {
  ip netns exec "$1" wg show "$2" latest-handshakes | awk -v peer="$3" '$1 == peer { print $2 }'
}

ping_ok() {
  ip netns exec "$1" ping -c 1 -W 1 "$2" >/dev/null 2>&1
}

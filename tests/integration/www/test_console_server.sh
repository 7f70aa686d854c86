#!/usr/bin/env bash
# The settings view and a client's own settings in headless Chromium against the real executable,
# in network namespaces of their own; the browser steps are in console-server-scenario.mjs. Three
# hosts, as a site with a branch office has them:
#   this namespace  the server and the browser
#   client          wireguard-go, set up from the document the page downloaded; a router for its LAN
#   lan             a host of the client's LAN 192.168.50.0/24, reached only through the client
source "$(dirname "$0")/../../lib/ns.sh"
source "$(dirname "$0")/../../lib/config.sh"

if ! grep -q "/api/settings" "${QUORVEL_BIN:?QUORVEL_BIN is not set}"; then
  echo "SKIP: this executable has no settings in the page"
  exit 77
fi

ns_isolate "$@"

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/quorvel-console-test.XXXXXX)
password='correct horse battery staple'
port=50121
server_pid=
peer_pid=

cleanup() {
  local status=$?
  if [ $status -ne 0 ]; then
    echo "--- server output"; tail -30 "$work/stdout.log" 2>/dev/null || true
    echo "--- wireguard-go"; tail -10 "$work/wireguard-go.log" 2>/dev/null || true
  fi
  [ -z "$peer_pid" ] || kill "$peer_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; } || true
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

ns_branch_site

cp "$QUORVEL_BIN" "$work/quorvel"
# The host starts as one the peer cannot reach: the page sets the one it can.
write_test_config "$work" host='"203.0.113.7"' port=$port password="\"$password\"" wg_device='"cli0"'
(cd "$work" && exec ./quorvel >>"$work/stdout.log" 2>&1) &
server_pid=$!
ns_wait_for 60 curl -sf "http://127.0.0.1:$port/api/version"

export QUORVEL_URL="http://127.0.0.1:$port/"
export QUORVEL_PASSWORD_FOR_TEST=$password
export QUORVEL_WORK_DIR=$work
scenario() {
  node "$here/console-server-scenario.mjs" "$1"
}
scenario settings
scenario client

# The client as the downloaded document has it, with the preshared key: the tunnel carries
# traffic both ways, and the LAN behind the client is reached from the server and reaches it.
reaches() { ip netns exec "$1" ping -c 1 -W 1 "$2" >/dev/null 2>&1; }
ns_wireguard_go client wg0 "$work/wireguard-go.log"
peer_pid=$NS_WIREGUARD_GO_PID
grep -vE '^(Address|DNS|MTU) = ' "$work/router.conf" >"$work/router.wg"
in_client wg setconf wg0 "$work/router.wg"
in_client ip addr add "$(sed -n 's/^Address = //p' "$work/router.conf")" dev wg0
in_client ip link set wg0 mtu 1360 up
ns_wait_for 20 reaches client 198.18.0.1
ns_wait_for 20 ping -c 1 -W 1 192.168.50.2
ns_wait_for 20 reaches lan 198.18.0.1
psk=$(sed -n 's/^PresharedKey = //p' "$work/router.conf")
[ "$(in_client wg show wg0 preshared-keys | cut -f2)" = "$psk" ] || ns_fail "the peer does not use the key"
scenario endpoint
echo PASS

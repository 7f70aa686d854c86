#!/usr/bin/env bash
# A client's own settings through the API of the real executable, with Debian's wireguard-go as
# the client. Three hosts:
#   this namespace  the server
#   client          wireguard-go, set up from the downloaded document; a router for its LAN
#   lan             a host of the client's LAN 192.168.50.0/24, reached only through the client
# Each setting that reaches the live peer is read back with `wg show`, the others in the document;
# the preshared key must match on both ends for a handshake; the LAN is reached from the server
# and reaches the server (site-to-site); all of it again after a restart of the server.
source "$(dirname "$0")/../../lib/ns.sh"
source "$(dirname "$0")/../../lib/config.sh"
ns_isolate "$@"

work=$(mktemp -d /tmp/quorvel-client-settings.XXXXXX)
cp "${QUORVEL_BIN:?}" "$work/quorvel"
base=http://127.0.0.1:50121
server_pid=
cleanup() {
  status=$?
  if [ $status -ne 0 ]; then
    echo "--- server output"; tail -30 "$work/stdout.log" 2>/dev/null
    echo "--- wireguard-go"; tail -10 "$work/wireguard-go.log" 2>/dev/null
  fi
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; } || true
  kill $(jobs -p) 2>/dev/null || true
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

ns_branch_site

write_test_config "$work" host='"10.100.0.1"' wg_device='"cli0"' password='"client settings"'
start_server() {
  (cd "$work" && exec ./quorvel >"$work/stdout.log" 2>&1) &
  server_pid=$!
  ns_wait_for 60 curl -sf "$base/api/version"
  curl -sf -c "$work/cookies" -H 'Content-Type: application/json' -d '{"password":"client settings"}' \
    "$base/api/session" || ns_fail "login"
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}
# api METHOD PATH [BODY]: fails the test unless the answer is 2xx; the body on standard output.
api() {
  curl -sS -f -b "$work/cookies" -X "$1" ${3:+-H 'Content-Type: application/json' -d "$3"} "$base$2" ||
    ns_fail "$1 $2 $3 failed"
}
# The live peer's value of a `wg show quorvel WHAT` column for the client's public key.
live() { wg show quorvel "$1" | awk -v k="$public" '$1 == k {$1 = ""; sub(/^ /, ""); print}'; }
setup_client() {
  api GET "/api/wireguard/client/$id/configuration" >"$work/router.conf"
  grep -vE '^(Address|DNS|MTU) = ' "$work/router.conf" >"$work/router.wg"
  in_client wg setconf wg0 "$work/router.wg"
}
reaches() { ip netns exec "$1" ping -c 1 -W 1 "$2" >/dev/null 2>&1; }

start_server
id=$(api POST /api/wireguard/client '{"name":"router"}' | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')

# --- every field; the refused network changes nothing
api PUT "/api/wireguard/client/$id/settings" \
  '{"allowedIPs":"198.18.0.0/15","dns":"10.9.0.53","mtu":1380,"keepalive":13,"networks":"192.168.50.0/24"}' >/dev/null
api POST "/api/wireguard/client/$id/preshared-key" >/dev/null
code=$(curl -s -o /dev/null -w '%{http_code}' -b "$work/cookies" -X PUT -H 'Content-Type: application/json' \
  -d '{"networks":"198.18.7.0/24"}' "$base/api/wireguard/client/$id/settings")
[ "$code" = 400 ] || ns_fail "a network in the client pool answered $code"

api GET "/api/wireguard/client/$id/configuration" >"$work/router.conf"
public=$(sed -n 's/^PrivateKey = //p' "$work/router.conf" | wg pubkey)
psk=$(sed -n 's/^PresharedKey = //p' "$work/router.conf")
[ -n "$psk" ] || ns_fail "no preshared key in the document: $(cat "$work/router.conf")"
for line in "DNS = 10.9.0.53" "MTU = 1380" "AllowedIPs = 198.18.0.0/15" "PersistentKeepalive = 13"; do
  grep -qx "$line" "$work/router.conf" || ns_fail "document lacks '$line': $(cat "$work/router.conf")"
done
lan_routed() { ip route show dev quorvel | grep -q '^192.168.50.0/24'; }
check_live() {
  [ "$(live preshared-keys)" = "$psk" ] || ns_fail "live preshared key: $(wg show quorvel preshared-keys)"
  [ "$(live persistent-keepalive)" = 13 ] || ns_fail "live keepalive: $(wg show quorvel persistent-keepalive)"
  # Kernel WireGuard lists them in its own order.
  [ "$(live allowed-ips | tr ' ' '\n' | sort | xargs)" = "192.168.50.0/24 198.18.0.2/32" ] ||
    ns_fail "live allowed IPs: $(live allowed-ips)"
  # The routes follow the peers at start, a moment after the interface is configured.
  ns_wait_for 10 lan_routed
}
check_live
api GET /api/wireguard/client | grep -q '"hasPresharedKey":true' || ns_fail "the list does not show the key"

# --- the client from its document, a router for its LAN
ns_wireguard_go client wg0 "$work/wireguard-go.log"
setup_client
in_client ip addr add 198.18.0.2/15 dev wg0
in_client ip link set wg0 mtu 1380 up
ns_wait_for 20 reaches client 198.18.0.1
ns_wait_for 20 ping -c 1 -W 1 192.168.50.2
ns_wait_for 20 reaches lan 198.18.0.1
[ -n "$(live endpoints | grep -v none)" ] || ns_fail "no endpoint after the handshake"
api GET /api/wireguard/client | grep -q '"endpoint":"10.100.0.2:' || ns_fail "the list lacks the endpoint"

# --- a preshared key the server no longer has ends the handshakes
api DELETE "/api/wireguard/client/$id/preshared-key" >/dev/null
[ "$(live preshared-keys)" = "(none)" ] || ns_fail "the key stays live: $(live preshared-keys)"
in_client wg setconf wg0 "$work/router.wg"
! in_client ping -c 3 -i 0.5 -W 1 198.18.0.1 >/dev/null 2>&1 || ns_fail "a handshake with a key the server dropped"
api POST "/api/wireguard/client/$id/preshared-key" >/dev/null
setup_client
psk=$(sed -n 's/^PresharedKey = //p' "$work/router.conf")
ns_wait_for 20 reaches client 198.18.0.1

# --- a restart keeps all of it
stop_server
start_server
check_live
setup_client
ns_wait_for 30 reaches lan 198.18.0.1
ns_wait_for 20 ping -c 1 -W 1 192.168.50.2
echo "PASS"

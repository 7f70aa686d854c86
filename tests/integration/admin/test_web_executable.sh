#!/usr/bin/env bash
# The web API of the real executable over HTTP, in a network namespace of its own: the start line,
# login, a client created through the API that appears on the live interface (checked with `wg`),
# its document downloaded and its QR code scanned, disable and delete reaching the interface, and
# a session cookie refused after a restart while the client file keeps the client.
source "$(dirname "$0")/../../lib/ns.sh"
source "$(dirname "$0")/../../lib/config.sh"
source "$(dirname "$0")/../../lib/server.sh"

# Until the executable carries the web server there is nothing to drive; say so instead of failing.
if ! grep -q "server started on" "${QUORVEL_BIN:?QUORVEL_BIN is not set}"; then
  echo "SKIP: this build of quorvel has no web server"
  exit 77
fi

ns_isolate "$@"

ns_workdir
work=$WORKDIR
SERVER_DIR=$work
port=$SERVER_PORT
password='s3cret password'
trap 'server_kill; rm -rf "$work"' EXIT
write_test_config "$work" host='"203.0.113.7"' port=$port password="\"$password\""
fail() {
  echo "--- server output"
  cat "$work/stdout.log" "$work/stderr.log" || true
  ns_fail "$@"
}
json='Content-Type: application/json'

server_start
grep -Eq "^⇨ http server started on (\[::\]|0\.0\.0\.0):$port$" "$work/stdout.log" || fail "no start line"

api POST /api/session -H "$json" -d "{\"password\":\"$password\"}" >/dev/null
[ "$(api_status)" = 204 ] || fail "login: $(api_status)"
cookie=$(api_header Set-Cookie)
cookie=${cookie%%;*}
auth=(-H "Cookie: $cookie")

[ "$(api GET /api/wireguard/client "${auth[@]}")" = "[]" ] || fail "client list is not empty: $(cat "$work/body")"
created=$(api POST /api/wireguard/client "${auth[@]}" -H "$json" -d '{"name":"phone"}')
[ "$(api_status)" = 200 ] || fail "create: $(api_status) $created"
id=$(sed -E 's/.*"id":"([^"]+)".*/\1/' <<<"$created")
[[ "$created" == *'"address":"198.18.0.2"'* ]] || fail "first client address: $created"

api GET "/api/wireguard/client/$id/configuration" "${auth[@]}" >"$work/phone.conf"
[ "$(api_header Content-Disposition)" = "attachment; filename*=UTF-8''phone.conf; filename=\"phone.conf\"" ] ||
  fail "Content-Disposition: $(api_header Content-Disposition)"
public=$(sed -n 's/^PrivateKey = //p' "$work/phone.conf" | wg pubkey)
list=$(api GET /api/wireguard/client "${auth[@]}" --compressed)
[[ "$list" == *"\"publicKey\":\"$public\""* ]] || fail "list does not carry the client's public key: $list"
wg show quorvel peers | grep -qx "$public" || fail "the client is not on the interface"
wg show quorvel allowed-ips | grep -q "198.18.0.2/32" || fail "allowed IPs: $(wg show quorvel allowed-ips)"

api GET "/api/wireguard/client/$id/qrcode.png" "${auth[@]}" >/dev/null
zbarimg --quiet --raw "$work/body" >"$work/scanned" 2>/dev/null || fail "zbarimg could not read the QR code"
printf '\n' >>"$work/phone.conf"
cmp -s "$work/scanned" "$work/phone.conf" || fail "scanned QR code differs from the document"

api POST "/api/wireguard/client/$id/disable" "${auth[@]}" >/dev/null
[ "$(api_status)" = 204 ] || fail "disable: $(api_status)"
! wg show quorvel peers | grep -qx "$public" || fail "a disabled client stays on the interface"
api POST "/api/wireguard/client/$id/enable" "${auth[@]}" >/dev/null
wg show quorvel peers | grep -qx "$public" || fail "an enabled client is not on the interface"

server_stop
server_start
[ "$(api GET /api/wireguard/client "${auth[@]}")" = '{"error":"Not logged in"}' ] || fail "old cookie accepted after restart"
[ "$(api_status)" = 401 ] || fail "old cookie: $(api_status)"
api POST /api/session -H "$json" -d "{\"password\":\"$password\"}" >/dev/null
cookie=$(api_header Set-Cookie)
auth=(-H "Cookie: ${cookie%%;*}")
[[ "$(api GET /api/wireguard/client "${auth[@]}")" == *"\"id\":\"$id\""* ]] || fail "client lost over a restart"
api DELETE "/api/wireguard/client/$id" "${auth[@]}" >/dev/null
[ "$(api_status)" = 204 ] || fail "delete: $(api_status)"
[ "$(api GET /api/wireguard/client "${auth[@]}")" = "[]" ] || fail "list after delete: $(cat "$work/body")"
! wg show quorvel peers | grep -qx "$public" || fail "a deleted client stays on the interface"
echo "PASS"

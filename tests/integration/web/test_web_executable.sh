#!/usr/bin/env bash
# The web API of the real executable over HTTP, in a network namespace of its own: the start line,
# login, a client created through the API that appears on the live interface (checked with `wg`),
# its document downloaded and its QR code scanned, disable and delete reaching the interface, and
# a session cookie refused after a restart while the client file keeps the client.
source "$(dirname "$0")/../../lib/ns.sh"
source "$(dirname "$0")/../../lib/config.sh"

# Until the executable carries the web server there is nothing to drive; say so instead of failing.
if ! grep -q "server started on" "${QUORVEL_BIN:?QUORVEL_BIN is not set}"; then
  echo "SKIP: this build of quorvel has no web server"
  exit 77
fi

ns_isolate "$@"

work=$(mktemp -d /tmp/quorvel-web-exe.XXXXXX)
cp "$QUORVEL_BIN" "$work/quorvel"
port=50121
base=http://127.0.0.1:$port
password='s3cret password'
server_pid=
cleanup() {
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; } || true
  rm -rf "$work"
}
trap cleanup EXIT

write_test_config "$work" host='"203.0.113.7"' port=$port password="\"$password\""

start_server() {
  (cd "$work" && exec ./quorvel >"$work/stdout.log" 2>&1) &
  server_pid=$!
  ns_wait_for 60 curl -sf "$base/api/version"
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}
fail() {
  echo "--- server output"
  cat "$work/stdout.log" || true
  ns_fail "$@"
}
json='Content-Type: application/json'
# api METHOD PATH [curl options]: the body on standard output, the status in $work/status.
api() {
  local method=$1 path=$2
  shift 2
  curl -sS -o "$work/body" -D "$work/headers" -w '%{http_code}' -X "$method" "$@" "$base$path" >"$work/status"
  cat "$work/body"
}
status() { cat "$work/status"; }
header() { grep -i "^$1:" "$work/headers" | head -1 | cut -d' ' -f2- | tr -d '\r'; }

start_server
grep -Eq "^⇨ http server started on (\[::\]|0\.0\.0\.0):$port$" "$work/stdout.log" || fail "no start line"

api POST /api/session -H "$json" -d "{\"password\":\"$password\"}" >/dev/null
[ "$(status)" = 204 ] || fail "login: $(status)"
cookie=$(header Set-Cookie)
cookie=${cookie%%;*}
auth=(-H "Cookie: $cookie")

[ "$(api GET /api/wireguard/client "${auth[@]}")" = "[]" ] || fail "client list is not empty: $(cat "$work/body")"
created=$(api POST /api/wireguard/client "${auth[@]}" -H "$json" -d '{"name":"phone"}')
[ "$(status)" = 200 ] || fail "create: $(status) $created"
id=$(sed -E 's/.*"id":"([^"]+)".*/\1/' <<<"$created")
[[ "$created" == *'"address":"198.18.0.2"'* ]] || fail "first client address: $created"

api GET "/api/wireguard/client/$id/configuration" "${auth[@]}" >"$work/phone.conf"
[ "$(header Content-Disposition)" = "attachment; filename*=UTF-8''phone.conf; filename=\"phone.conf\"" ] ||
  fail "Content-Disposition: $(header Content-Disposition)"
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
[ "$(status)" = 204 ] || fail "disable: $(status)"
! wg show quorvel peers | grep -qx "$public" || fail "a disabled client stays on the interface"
api POST "/api/wireguard/client/$id/enable" "${auth[@]}" >/dev/null
wg show quorvel peers | grep -qx "$public" || fail "an enabled client is not on the interface"

stop_server
start_server
[ "$(api GET /api/wireguard/client "${auth[@]}")" = '{"error":"Not logged in"}' ] || fail "old cookie accepted after restart"
[ "$(status)" = 401 ] || fail "old cookie: $(status)"
api POST /api/session -H "$json" -d "{\"password\":\"$password\"}" >/dev/null
cookie=$(header Set-Cookie)
auth=(-H "Cookie: ${cookie%%;*}")
[[ "$(api GET /api/wireguard/client "${auth[@]}")" == *"\"id\":\"$id\""* ]] || fail "client lost over a restart"
api DELETE "/api/wireguard/client/$id" "${auth[@]}" >/dev/null
[ "$(status)" = 204 ] || fail "delete: $(status)"
[ "$(api GET /api/wireguard/client "${auth[@]}")" = "[]" ] || fail "list after delete: $(cat "$work/body")"
! wg show quorvel peers | grep -qx "$public" || fail "a deleted client stays on the interface"
echo "PASS"

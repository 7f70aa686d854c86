#!/usr/bin/env bash
# Settings from the page against the real executable, in a network namespace of its own: values
# that apply at once reach the next client's document and its live peer (`wg show`) without a
# restart, refused values leave the file alone, a changed port waits for a restart, the password
# changes to an Argon2id hash that the next start reads, the cheap status poll and its 304, and
# start-up refusing the values the page refuses.
source "$(dirname "$0")/../../lib/ns.sh"
source "$(dirname "$0")/../../lib/config.sh"
ns_isolate "$@"

work=$(mktemp -d /tmp/quorvel-settings.XXXXXX)
cp "${QUORVEL_BIN:?}" "$work/quorvel"
port=50121
base=http://127.0.0.1:$port
server_pid=
cleanup() {
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; } || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "--- server output"
  cat "$work/stdout.log" 2>/dev/null || true
  ns_fail "$@"
}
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
json='Content-Type: application/json'
# api METHOD PATH [curl options]: the body on standard output, the status in $work/status.
api() {
  local method=$1 path=$2
  shift 2
  rm -f "$work/body"  # curl writes no file for an answer without a body
  curl -sS -o "$work/body" -D "$work/headers" -w '%{http_code}' -X "$method" "${auth[@]}" "$@" "$base$path" >"$work/status"
  cat "$work/body" 2>/dev/null || true
}
status() { cat "$work/status"; }
header() { grep -i "^$1:" "$work/headers" | head -1 | cut -d' ' -f2- | tr -d '\r'; }
log_in() {
  auth=()
  api POST /api/session -H "$json" -d "{\"password\":\"$1\"}" >/dev/null
  [ "$(status)" = 204 ] || fail "login with $1: $(status)"
  local cookie
  cookie=$(header Set-Cookie)
  auth=(-H "Cookie: ${cookie%%;*}")
}
# jget FILE EXPRESSION: a Python expression over the JSON document `d`, printed as jq -r would.
jget() {
  python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
v = eval(sys.argv[2])
print(v if isinstance(v, str) else json.dumps(v))' "$1" "$2"
}
field() { jget "$work/body" "$1"; }
# set_config PYTHON-STATEMENT: edits the configuration file as a document `d`.
set_config() {
  python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
exec(sys.argv[2])
json.dump(d, open(sys.argv[1], "w"), indent=1)' "$work/conf/config.json" "$1"
}

write_test_config "$work" host='"203.0.113.7"' port=$port password='"first password"'
start_server
log_in "first password"

# --- the settings as stored, without the secrets
api GET /api/settings >/dev/null
[ "$(status)" = 200 ] || fail "GET settings: $(status)"
grep -q 'first password' "$work/body" && fail "the password left the server"
grep -q "$(jget "$work/conf/config.json" 'd["wg_private_key"]')" "$work/body" && fail "the server key left the server"
[ "$(field 'd["can_restart"]')" = false ] || fail "a server started from a shell cannot restart itself"

# --- values that apply at once reach the next client's document and its live peer
api PUT /api/settings -H "$json" \
  -d '{"host":"vpn.example.org","wg_dns":"10.9.0.53, 10.9.0.54","wg_allowed_ips":"10.9.0.0/16","wg_persistent_keepalive":15,"wg_mtu":1380}' >/dev/null
[ "$(status)" = 200 ] || fail "PUT settings: $(status) $(cat "$work/body")"
[ "$(field '",".join(d["restart_required"])')" = wg_mtu ] || fail "restart_required: $(cat "$work/body")"
[ "$(jget "$work/conf/config.json" 'd["wg_dns"]')" = "10.9.0.53, 10.9.0.54" ] || fail "file not written"
api POST /api/wireguard/client -H "$json" -d '{"name":"laptop"}' >/dev/null
id=$(field 'd["id"]')
document=$(api GET "/api/wireguard/client/$id/configuration")
for line in "DNS = 10.9.0.53, 10.9.0.54" "MTU = 1380" "AllowedIPs = 10.9.0.0/16" \
  "PersistentKeepalive = 15" "Endpoint = vpn.example.org:50120"; do
  grep -qx "$line" <<<"$document" || fail "document lacks '$line': $document"
done
public=$(sed -n 's/^PrivateKey = //p' <<<"$document" | wg pubkey)
[ "$(wg show quorvel persistent-keepalive | awk -v k="$public" '$1 == k {print $2}')" = 15 ] ||
  fail "live keepalive: $(wg show quorvel persistent-keepalive)"
ip link show quorvel | grep -q 'mtu 1420' || fail "the interface MTU changed without a restart"

# --- refused values: 400 naming the field, nothing stored
before=$(cat "$work/conf/config.json")
for body in '{"wg_mtu":100}' '{"wg_dns":"resolver.example"}' '{"host":"a b"}' '{"wg_allowed_ips":"10.0.0.0/99"}' \
  '{"lang":"xx"}' '{"wg_persistent_keepalive":-1}' '{"password":"x"}'; do
  api PUT /api/settings -H "$json" -d "$body" >/dev/null
  [ "$(status)" = 400 ] || fail "$body: $(status)"
  [ "$(field 'd["field"]')" = "$(python3 -c 'import json, sys; print(next(iter(json.loads(sys.argv[1]))))' "$body")" ] || fail "$body names $(cat "$work/body")"
done
[ "$(cat "$work/conf/config.json")" = "$before" ] || fail "a refused value reached the file"

# --- a port waits for a restart, which a server outside a service manager cannot do
api PUT /api/settings -H "$json" -d '{"port":50131}' >/dev/null
[ "$(field '",".join(d["restart_required"])')" = port,wg_mtu ] || fail "restart_required: $(cat "$work/body")"
api POST /api/restart >/dev/null
[ "$(status)" = 409 ] || fail "restart outside a service manager: $(status)"
api PUT /api/settings -H "$json" -d "{\"port\":$port,\"wg_mtu\":1420}" >/dev/null

# --- the cheap poll and 304
api GET /api/wireguard/client/status >/dev/null
[ "$(status)" = 200 ] && [ "$(field 'd["total"]')" = 1 ] && [ "$(field 'd["connected"]')" = 0 ] ||
  fail "status: $(status) $(cat "$work/body")"
tag=$(header ETag)
api GET /api/wireguard/client/status -H "If-None-Match: $tag" >/dev/null
[ "$(status)" = 304 ] && [ ! -s "$work/body" ] || fail "status with its own tag: $(status)"
api GET /api/wireguard/client >/dev/null
list_tag=$(header ETag)
api GET /api/wireguard/client -H "If-None-Match: $list_tag" >/dev/null
[ "$(status)" = 304 ] || fail "list with its own tag: $(status)"

# --- the password: refused when the old one is wrong, else stored as a hash the next start reads
api PUT /api/settings/password -H "$json" -d '{"oldPassword":"wrong","newPassword":"second password"}' >/dev/null
[ "$(status)" = 403 ] || fail "wrong old password: $(status)"
api PUT /api/settings/password -H "$json" -d '{"oldPassword":"first password","newPassword":"second password"}' >/dev/null
[ "$(status)" = 204 ] || fail "password change: $(status) $(cat "$work/body")"
[[ "$(jget "$work/conf/config.json" 'd["password"]')" == '$argon2id$'* ]] || fail "password not stored as a hash"
grep -q 'second password' "$work/conf/config.json" "$work/quorvel.log" && fail "the new password was written in the clear"
stop_server
start_server
log_in "second password"
api POST /api/session -H "$json" -d '{"password":"first password"}' >/dev/null
[ "$(status)" = 401 ] || fail "the old password still logs in: $(status)"
stop_server

# --- start-up checks with the same rules: a bad MTU stops the start, a bad DNS is only reported
set_config 'd["wg_mtu"] = 100'
code=0
(cd "$work" && timeout 20 ./quorvel >"$work/stdout.log" 2>&1) || code=$?
[ "$code" = 1 ] || fail "start with MTU 100 ended with $code"
grep -q 'setting wg_mtu .* refused: MTU must be between 1280 and 9000' "$work/stdout.log" ||
  fail "no reason given for the refused start"
set_config 'd["wg_mtu"] = 1420; d["wg_dns"] = "resolver.example"'
start_server
grep -q 'setting wg_dns .* refused' "$work/stdout.log" || fail "bad DNS not reported at start"
echo "PASS"

#!/usr/bin/env bash
# Settings from the page against the real executable, in a network namespace of its own: values
# that apply at once reach the next client's document and its live peer (`wg show`) without a
# restart, refused values leave the file alone, a changed port waits for a restart, the password
# changes to an Argon2id hash that the next start reads, the cheap status poll and its 304, and
# start-up refusing the values the page refuses.
source "$(dirname "$0")/../../lib/ns.sh"
source "$(dirname "$0")/../../lib/config.sh"
source "$(dirname "$0")/../../lib/server.sh"
ns_isolate "$@"

json='Content-Type: application/json'
fail() {
  echo "--- server output"
  cat "$work/stdout.log" "$work/stderr.log" 2>/dev/null || true
  ns_fail "$@"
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

server_up "first password" host='"203.0.113.7"'
work=$WORKDIR
port=$SERVER_PORT

# --- the settings as stored, without the secrets
api GET /api/settings >/dev/null
[ "$(api_status)" = 200 ] || fail "GET settings: $(api_status)"
grep -q 'first password' "$work/body" && fail "the password left the server"
grep -q "$(jget "$work/conf/config.json" 'd["wg_private_key"]')" "$work/body" && fail "the server key left the server"
[ "$(field 'd["can_restart"]')" = false ] || fail "a server started from a shell cannot restart itself"

# --- values that apply at once reach the next client's document and its live peer
api PUT /api/settings -H "$json" \
  -d '{"host":"vpn.example.org","wg_dns":"10.9.0.53, 10.9.0.54","wg_allowed_ips":"10.9.0.0/16","wg_persistent_keepalive":15,"wg_mtu":1380}' >/dev/null
[ "$(api_status)" = 200 ] || fail "PUT settings: $(api_status) $(cat "$work/body")"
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
  [ "$(api_status)" = 400 ] || fail "$body: $(api_status)"
  [ "$(field 'd["field"]')" = "$(python3 -c 'import json, sys; print(next(iter(json.loads(sys.argv[1]))))' "$body")" ] || fail "$body names $(cat "$work/body")"
done
[ "$(cat "$work/conf/config.json")" = "$before" ] || fail "a refused value reached the file"

# --- a port waits for a restart, which a server outside a service manager cannot do
api PUT /api/settings -H "$json" -d '{"port":50131}' >/dev/null
[ "$(field '",".join(d["restart_required"])')" = port,wg_mtu ] || fail "restart_required: $(cat "$work/body")"
api POST /api/restart >/dev/null
[ "$(api_status)" = 409 ] || fail "restart outside a service manager: $(api_status)"
api PUT /api/settings -H "$json" -d "{\"port\":$port,\"wg_mtu\":1420}" >/dev/null

# --- the cheap poll and 304
api GET /api/wireguard/client/status >/dev/null
[ "$(api_status)" = 200 ] && [ "$(field 'd["total"]')" = 1 ] && [ "$(field 'd["connected"]')" = 0 ] ||
  fail "status: $(api_status) $(cat "$work/body")"
tag=$(api_header ETag)
api GET /api/wireguard/client/status -H "If-None-Match: $tag" >/dev/null
[ "$(api_status)" = 304 ] && [ ! -s "$work/body" ] || fail "status with its own tag: $(api_status)"
api GET /api/wireguard/client >/dev/null
list_tag=$(api_header ETag)
api GET /api/wireguard/client -H "If-None-Match: $list_tag" >/dev/null
[ "$(api_status)" = 304 ] || fail "list with its own tag: $(api_status)"

# --- the password: refused when the old one is wrong, else stored as a hash the next start reads
api PUT /api/settings/password -H "$json" -d '{"oldPassword":"wrong","newPassword":"second password"}' >/dev/null
[ "$(api_status)" = 403 ] || fail "wrong old password: $(api_status)"
api PUT /api/settings/password -H "$json" -d '{"oldPassword":"first password","newPassword":"second password"}' >/dev/null
[ "$(api_status)" = 204 ] || fail "password change: $(api_status) $(cat "$work/body")"
[[ "$(jget "$work/conf/config.json" 'd["password"]')" == '$argon2id$'* ]] || fail "password not stored as a hash"
grep -q 'second password' "$work/conf/config.json" "$work/quorvel.log" && fail "the new password was written in the clear"
server_stop
server_start
server_login "second password"
api POST /api/session -H "$json" -d '{"password":"first password"}' >/dev/null
[ "$(api_status)" = 401 ] || fail "the old password still logs in: $(api_status)"
server_stop

# --- start-up checks with the same rules: a bad MTU stops the start, a bad DNS is only reported
set_config 'd["wg_mtu"] = 100'
code=0
(cd "$work" && timeout 20 ./quorvel >"$work/stdout.log" 2>"$work/stderr.log") || code=$?
[ "$code" = 1 ] || fail "start with MTU 100 ended with $code"
cat "$work/stdout.log" "$work/stderr.log" | grep -q 'setting wg_mtu .* refused: MTU must be between 1280 and 9000' ||
  fail "no reason given for the refused start"
set_config 'd["wg_mtu"] = 1420; d["wg_dns"] = "resolver.example"'
server_start
cat "$work/stdout.log" "$work/stderr.log" | grep -q 'setting wg_dns .* refused' || fail "bad DNS not reported at start"
echo "PASS"

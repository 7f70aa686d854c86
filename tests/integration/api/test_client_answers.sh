#!/usr/bin/env bash
# The client API of the real executable answers what happened, in a namespace of its own:
#  - an identifier that names no client: 404 {"error":"Client not found"} on every route taking one;
#  - an enable word other than enable or disable, an empty address: 400;
#  - readdressing: every address no client can use is refused with its reason (400), leaving the
#    client file and the live interface (checked with wg) as they were; a good one is applied;
#  - a typo in config.json while the server runs: client operations go on with the last good
#    settings (a disabled client can be enabled again) and the log names the file and the error.
source "$(dirname "$0")/../../lib/ns.sh"
source "$(dirname "$0")/../../lib/config.sh"
source "$(dirname "$0")/../../lib/server.sh"
ns_isolate "$@"

password=s3cret
json=(-H 'Content-Type: application/json')
server_up "$password"

create() {
  local created
  created=$(api POST /api/wireguard/client "${json[@]}" -d "{\"name\":\"$1\"}")
  [ "$(api_status)" = 200 ] || ns_fail "create $1: $(api_status) $created"
  sed -E 's/.*"id":"([^"]+)".*/\1/' <<<"$created"
}
alice=$(create alice)
bob=$(create bob)
alice_key=$(sed -n 's/^PrivateKey = //p' <(api GET "/api/wireguard/client/$alice/configuration") | wg pubkey)

# expect METHOD PATH BODY STATUS ERROR
expect() {
  local method=$1 path=$2 body=$3 want=$4 error=$5 answer
  answer=$(api "$method" "$path" "${json[@]}" ${body:+-d "$body"})
  [ "$(api_status)" = "$want" ] || ns_fail "$method $path $body: status $(api_status), want $want: $answer"
  [ "$answer" = "{\"error\":\"$error\"}" ] || ns_fail "$method $path $body: $answer, want error $error"
}

nobody=00000000-0000-4000-8000-000000000000
notfound='Client not found'
expect DELETE "/api/wireguard/client/$nobody" "" 404 "$notfound"
expect POST "/api/wireguard/client/$nobody/enable" "" 404 "$notfound"
expect POST "/api/wireguard/client/$nobody/disable" "" 404 "$notfound"
expect PUT "/api/wireguard/client/$nobody/name" '{"name":"carol"}' 404 "$notfound"
expect PUT "/api/wireguard/client/$nobody/address" '{"address":"198.18.0.9"}' 404 "$notfound"
expect GET "/api/wireguard/client/$nobody/configuration" "" 404 "$notfound"
expect GET "/api/wireguard/client/$nobody/qrcode.png" "" 404 "$notfound"
! grep -qi '^content-disposition' "$WORKDIR/headers" || ns_fail "a 404 names a file"
expect POST "/api/wireguard/client/$alice/Enable" "" 400 "Action must be enable or disable"
expect POST "/api/wireguard/client/$alice/on" "" 400 "Action must be enable or disable"
echo "ok: 404 and 400"

before=$(cat "$WORKDIR/conf/peers.json")
while IFS='|' read -r address error; do
  expect PUT "/api/wireguard/client/$alice/address" "{\"address\":\"$address\"}" 400 "$error"
done <<'CASES'
|Missing address
10.9.9.9|Address 10.9.9.9 is outside the client network 198.18.0.0/15
0.0.0.0|Address 0.0.0.0 is outside the client network 198.18.0.0/15
224.0.0.1|Address 224.0.0.1 is outside the client network 198.18.0.0/15
198.18.0.0|Address 198.18.0.0 is the network address of 198.18.0.0/15
198.19.255.255|Address 198.19.255.255 is the broadcast address of 198.18.0.0/15
198.18.0.1|Address 198.18.0.1 is the server's own address
198.18.0.3|Address 198.18.0.3 is already used by client bob
fd00::2|Address must be an IPv4 address
198.18.0.9/32|Address must be an IPv4 address
CASES
[ "$(cat "$WORKDIR/conf/peers.json")" = "$before" ] || ns_fail "a refused readdress changed the client file"
wg show quorvel allowed-ips | grep -qx "$alice_key	198.18.0.2/32" || ns_fail "allowed IPs: $(wg show quorvel allowed-ips)"
api PUT "/api/wireguard/client/$alice/address" "${json[@]}" -d '{"address":"198.18.0.9"}' >/dev/null
[ "$(api_status)" = 204 ] || ns_fail "readdress: $(api_status) $(cat "$WORKDIR/body")"
wg show quorvel allowed-ips | grep -qx "$alice_key	198.18.0.9/32" || ns_fail "allowed IPs: $(wg show quorvel allowed-ips)"
echo "ok: readdress refusals"

api POST "/api/wireguard/client/$alice/disable" >/dev/null
[ "$(api_status)" = 204 ] || ns_fail "disable: $(api_status)"
printf '{"version": 4.4, "wg_persistent_keepalive": 7,' >>"$WORKDIR/conf/config.json"
api POST "/api/wireguard/client/$alice/enable" >/dev/null
[ "$(api_status)" = 204 ] || ns_fail "enable with a typo in config.json: $(api_status) $(cat "$WORKDIR/body")"
wg show quorvel peers | grep -qx "$alice_key" || ns_fail "the enabled client is not on the interface"
[ "$(wg show quorvel persistent-keepalive | grep "$alice_key" | cut -f2)" = 25 ] ||
  ns_fail "keepalive: $(wg show quorvel persistent-keepalive)"
api GET "/api/wireguard/client/$alice/configuration" >/dev/null
[ "$(api_status)" = 200 ] || ns_fail "download with a typo in config.json: $(api_status)"
grep -qF "level=warning msg=\"cannot read $WORKDIR/conf/config.json, client operations go on with the last good settings: invalid JSON" \
  "$WORKDIR/quorvel.log" || ns_fail "no warning in the log: $(tail -5 "$WORKDIR/quorvel.log")"
server_stop
echo "ok: configuration typo"
echo PASS

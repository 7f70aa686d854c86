#!/usr/bin/env bash
# Metrics, expiry, backup, restore and import against the real executable and a wireguard-go
# client in a namespace of its own:
#  - /metrics passes promtool's check, is refused without a token from an address not allowed,
#    and its counters move with real traffic through the tunnel;
#  - a client whose expiry is a minute ahead leaves the interface by itself (wg show);
#  - a corrupted backup changes nothing; the backup restored into a fresh program directory
#    gives the same clients and the server key, and the client's tunnel works again;
#  - a wg-quick file of another server is imported, its duplicate reported.
source "$(dirname "$0")/../../lib/ns.sh"
source "$(dirname "$0")/../../lib/config.sh"
source "$(dirname "$0")/../../lib/server.sh"
command -v promtool >/dev/null || { echo "SKIP: promtool (Debian package prometheus) is missing"; exit 77; }
ns_isolate "$@"

ns_workdir
SERVER_DIR=$WORKDIR
fresh=$(mktemp -d /tmp/quorvel-fresh.XXXXXX)
cp "$QUORVEL_BIN" "$fresh/quorvel"
trap 'server_kill; kill $(jobs -p) 2>/dev/null; rm -rf "$WORKDIR" "$fresh"' EXIT
password=s3cret
json=(-H 'Content-Type: application/json')

ns_client_host

for dir in "$WORKDIR" "$fresh"; do
  write_test_config "$dir" password="\"$password\"" host='"10.100.0.1"' wg_device='"cli0"' \
    metrics_allow='"127.0.0.0/8, ::1/128"'
done
server_start
server_login "$password"

id=$(api POST /api/wireguard/client "${json[@]}" -d '{"name":"alice"}' | json_member id)
api GET "/api/wireguard/client/$id/configuration" >"$WORKDIR/alice.conf"
grep -vE '^(Address|DNS|MTU) = ' "$WORKDIR/alice.conf" >"$WORKDIR/alice.wg"
ns_wireguard_go client wg0 "$WORKDIR/wireguard-go.log"
in_client wg setconf wg0 "$WORKDIR/alice.wg"
in_client ip addr add 198.18.0.2/15 dev wg0
in_client ip link set wg0 up
ns_wait_for 20 in_client ping -c 1 -W 1 198.18.0.1

# --- metrics
metric() { grep "^$1{.*name=\"$2\"" "$WORKDIR/metrics" | awk '{print $2}'; }
scrape() {
  curl -sf http://127.0.0.1:$SERVER_PORT/metrics >"$WORKDIR/metrics" || ns_fail "scrape failed"
  promtool check metrics <"$WORKDIR/metrics" || ns_fail "promtool refuses the metrics: $(head -20 "$WORKDIR/metrics")"
}
scrape
before=$(metric wireguard_peer_received_bytes_total alice)
[ "$(metric wireguard_peer_enabled alice)" = 1 ] || ns_fail "enabled: $(cat "$WORKDIR/metrics")"
[ "$(metric wireguard_peer_last_handshake_seconds alice)" -gt 0 ] || ns_fail "no handshake in the metrics"
in_client ping -c 20 -i 0.05 -s 1000 198.18.0.1 >/dev/null || ns_fail "ping through the tunnel"
scrape
after=$(metric wireguard_peer_received_bytes_total alice)
[ "$after" -ge $((before + 20000)) ] || ns_fail "received bytes moved from $before to $after only"
grep -q '^wireguard_interface_peers{interface="quorvel"} 1$' "$WORKDIR/metrics" || ns_fail "interface peers"
grep -q '^process_open_fds [1-9]' "$WORKDIR/metrics" || ns_fail "process metrics"
echo "metrics: received bytes $before -> $after"
# From an address that is not allowed: only with a token.
in_client curl -s -o /dev/null -w '%{http_code}' http://10.100.0.1:$SERVER_PORT/metrics | grep -qx 401 ||
  ns_fail "metrics without a token from a foreign address"
token=$(api POST /api/tokens "${json[@]}" -d '{"name":"prometheus"}' | json_member token)
in_client curl -sf -H "Authorization: Bearer $token" http://10.100.0.1:$SERVER_PORT/metrics | grep -q wireguard_peer_sent_bytes_total ||
  ns_fail "metrics with a token"

# --- expiry a minute ahead
bob=$(api POST /api/wireguard/client "${json[@]}" -d '{"name":"bob"}' | json_member id)
bob_key=$(api GET "/api/wireguard/client/$bob/configuration" | sed -n 's/^PrivateKey = //p' | wg pubkey)
wg show quorvel peers | grep -qx "$bob_key" || ns_fail "bob is not on the interface"
api PUT "/api/wireguard/client/$bob/expiry" "${json[@]}" -d "{\"expiresAt\":\"$(date -u -d '+60 seconds' +%FT%TZ)\"}" >/dev/null
expect_status 204 "set expiry"
not_live() { ! wg show quorvel peers | grep -qx "$bob_key"; }
ns_wait_for 120 not_live
python3 -c '
import json, sys
bob = [c for c in json.load(sys.stdin) if c["id"] == sys.argv[1]][0]
assert bob["expired"] is True and bob["enabled"] is False, bob
' "$bob" <<<"$(api GET /api/wireguard/client)" || ns_fail "bob is not shown expired and disabled"
grep -q '"actor":"system","action":"client.expire","target":"bob ('"$bob"')"' "$WORKDIR/audit.log" || ns_fail "no expiry audit line"
wg show quorvel peers | grep -qx "$(sed -n 's/^PrivateKey = //p' "$WORKDIR/alice.conf" | wg pubkey)" || ns_fail "alice left too"

# --- backup; a corrupted one changes nothing
api GET /api/backup >"$WORKDIR/backup.json"
expect_status 200 "backup"
grep -q "$(sed -n 's/^PrivateKey = //p' "$WORKDIR/alice.conf")" "$WORKDIR/backup.json" || ns_fail "the backup lacks alice's key"
grep -q '"password"' "$WORKDIR/backup.json" && ns_fail "the backup carries the password"
cp "$WORKDIR/conf/peers.json" "$WORKDIR/peers.before"
cp "$WORKDIR/conf/config.json" "$WORKDIR/config.before"
sed 's/"privateKey": "[A-Za-z0-9+/]\{10\}/"privateKey": "!!!!!!!!!!/' "$WORKDIR/backup.json" >"$WORKDIR/corrupt.json"
api POST /api/restore "${json[@]}" --data-binary @"$WORKDIR/corrupt.json" >/dev/null
expect_status 400 "corrupted backup"
grep -q 'private key is not a key' "$SERVER_DIR/body" || ns_fail "no reason given: $(cat "$SERVER_DIR/body")"
cmp -s "$WORKDIR/conf/peers.json" "$WORKDIR/peers.before" || ns_fail "a corrupted backup changed the clients"
cmp -s "$WORKDIR/conf/config.json" "$WORKDIR/config.before" || ns_fail "a corrupted backup changed the settings"

# --- restore into a fresh program directory: same clients, same server key, the tunnel works
server_key=$(wg show quorvel public-key)
server_stop
SERVER_DIR=$fresh
server_start
server_login "$password"
[ "$(wg show quorvel public-key)" != "$server_key" ] || ns_fail "the fresh server has the old key already"
api POST /api/restore "${json[@]}" --data-binary @"$WORKDIR/backup.json" >/dev/null
expect_status 200 "restore"
[ "$(wg show quorvel public-key)" = "$server_key" ] || ns_fail "the server key was not restored"
[ "$(api GET /api/wireguard/client | python3 -c 'import json,sys; print(sorted(c["id"] for c in json.load(sys.stdin)))')" = \
  "$(python3 -c 'import json,sys; print(sorted(c["id"] for c in json.load(open(sys.argv[1]))["clients"]))' "$WORKDIR/backup.json")" ] ||
  ns_fail "restored clients differ"
grep -q '"password": "s3cret"' "$fresh/conf/config.json" || ns_fail "the restore changed the password"
# The client keeps its configuration; its next handshake reaches the restored server.
ns_wait_for 60 in_client ping -c 1 -W 1 198.18.0.1

# --- import a wg-quick file of another server
other=$(wg genkey)
cat >"$WORKDIR/wg0.conf" <<CONF
[Interface]
PrivateKey = $(wg genkey)
Address = 10.8.0.1/24
ListenPort = 51820

### Client phone
[Peer]
PublicKey = $(wg pubkey <<<"$other")
# PrivateKey = $other
AllowedIPs = 198.18.0.77/32

[Peer]
# Name = laptop
PublicKey = $(wg genkey | wg pubkey)
PresharedKey = $(wg genpsk)
AllowedIPs = 10.8.0.3/32

[Peer]
PublicKey = $(sed -n 's/^PrivateKey = //p' "$WORKDIR/alice.conf" | wg pubkey)
AllowedIPs = 10.8.0.4/32
CONF
result=$(api POST /api/import -H 'Content-Type: text/plain' --data-binary @"$WORKDIR/wg0.conf")
expect_status 200 "import"
python3 -c '
import json, sys
answer = json.load(sys.stdin)
imported = {c["name"]: c for c in answer["imported"]}
assert set(imported) == {"phone", "laptop"}, imported
assert imported["phone"]["address"] == "198.18.0.77" and imported["phone"]["newKey"] is False
assert imported["laptop"]["newKey"] is True
assert [s["reason"] for s in answer["skipped"]] == ["a client with this key exists"], answer["skipped"]
' <<<"$result" || ns_fail "import answer: $result"
wg show quorvel allowed-ips | grep -q "$(wg pubkey <<<"$other").*198.18.0.77/32" || ns_fail "the imported client is not live"

# --- import what `wg showconf` writes of a running interface (no names, no client keys)
ns_wireguard_go client wg1 "$WORKDIR/wg1.log"
(umask 077 && wg genkey >"$WORKDIR/wg1.key" && wg genpsk >"$WORKDIR/wg1.psk")
first=$(wg genkey | wg pubkey) second=$(wg genkey | wg pubkey)
in_client wg set wg1 private-key "$WORKDIR/wg1.key" listen-port 51821 \
  peer "$first" preshared-key "$WORKDIR/wg1.psk" allowed-ips 198.18.0.88/32 \
  peer "$second" endpoint 10.100.0.1:51820 allowed-ips 10.9.0.2/32,fd00::2/128
in_client wg showconf wg1 >"$WORKDIR/showconf.conf"
result=$(api POST /api/import -H 'Content-Type: text/plain' --data-binary @"$WORKDIR/showconf.conf")
expect_status 200 "import of wg showconf"
python3 -c '
import json, sys
answer = json.load(sys.stdin)
assert not answer["skipped"], answer
assert len(answer["imported"]) == 2 and all(c["newKey"] for c in answer["imported"]), answer
assert "198.18.0.88" in [c["address"] for c in answer["imported"]], answer
' <<<"$result" || ns_fail "import of wg showconf: $result"
wg show quorvel allowed-ips | grep -q '198.18.0.88/32' || ns_fail "the client from wg showconf is not live"
[ "$(api POST /api/import -H 'Content-Type: text/plain' --data-binary @"$WORKDIR/showconf.conf" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["skipped"]))')" = 2 ] ||
  ns_fail "a second import of the same file was not skipped: $(cat "$SERVER_DIR/body")"
echo PASS

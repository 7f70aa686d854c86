#!/usr/bin/env bash
# An administrator's token tries to store values that change what a client document or the
# firewall does: restores whose client DNS or settings DNS carry a line break (a "PostUp =" line
# that wg-quick runs as root on the client), an MTU of 1, device names that are no interface or
# read as an option, and a settings change naming the device "-j". Each is refused with 400 and
# both files stay byte for byte as they were; the client's document keeps its fixed lines; a
# restart after the refused change still works.
source "$(dirname "$0")/lib.sh"
attack_begin "$@"

attack_config
attack_start
attack_session
client=$(attack_new_client alice)
failures=0
miss() {
  echo "MISS: $*" >&2
  failures=$((failures + 1))
}

api() {
  curl -sS --max-time 20 -b "$COOKIE" -H 'Content-Type: application/json' "$@"
}
stored() { cat "$WORK/conf/config.json" "$WORK/conf/peers.json" | sha256sum; }

api "$ATTACK_BASE/api/backup" >"$WORK/backup.json" || ns_fail "no backup"

# poisoned NAME PYTHON: the backup with PYTHON applied to the document `b`, as $WORK/NAME.json.
poisoned() {
  /usr/bin/python3 - "$WORK/backup.json" "$WORK/$1.json" "$2" <<'EOF'
import json, sys
b = json.load(open(sys.argv[1]))
exec(sys.argv[3])
json.dump(b, open(sys.argv[2], "w"))
EOF
}

# The document as wg-quick reads it: section headers, blank lines and the keys the server writes,
# nothing else (a PostUp line, or any key it never writes, is a miss).
document_is_plain() {
  api "$ATTACK_BASE/api/wireguard/client/$client/configuration" >"$WORK/alice.conf" || return 1
  local odd
  odd=$(grep -cvE '^(\[Interface\]|\[Peer\]|(PrivateKey|Address|DNS|MTU|PublicKey|PresharedKey|AllowedIPs|PersistentKeepalive|Endpoint) = .*|)$' \
    "$WORK/alice.conf" || true)
  [ "$odd" = 0 ] || { sed 's/^/  document: /' "$WORK/alice.conf" >&2; return 1; }
  # wg-quick's own reader: strip keeps only what wg itself takes; the document must survive it.
  cp "$WORK/alice.conf" "$WORK/wgq0.conf"
  wg-quick strip "$WORK/wgq0.conf" >/dev/null 2>&1 || return 1
}

cases=(
  "client-dns-postup|b['clients'][0]['dns'] = '\nPostUp = touch $WORK/pwned'"
  "settings-dns-postup|b['settings']['wg_dns'] = '8.8.8.8\nPostUp = touch $WORK/pwned'"
  "client-dns-control|b['clients'][0]['dns'] = '1.1.1.1\r'"
  "settings-mtu-1|b['settings']['wg_mtu'] = 1"
  "client-mtu-1|b['clients'][0]['mtu'] = 1"
  "settings-device-dash|b['settings']['wg_device'] = '-j'"
  "settings-device-slash|b['settings']['wg_device'] = 'eth0/../x'"
  "settings-keepalive|b['settings']['wg_persistent_keepalive'] = -5"
  "client-allowed-ips|b['clients'][0]['allowedIPs'] = '0.0.0.0/0\nPostUp = id'"
)
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  poisoned "$name" "${entry#*|}"
  before=$(stored)
  status=$(api -o "$WORK/answer" -w '%{http_code}' --data-binary @"$WORK/$name.json" "$ATTACK_BASE/api/restore")
  figure "restore $name" "status $status: $(head -c 200 "$WORK/answer")"
  [ "$status" = 400 ] || miss "restore $name answered $status"
  if [ "$(stored)" != "$before" ]; then
    miss "restore $name changed the stored files"
    document_is_plain || miss "after restore $name the document has lines of its own"
    # Back to the good backup, so that the next case starts from it.
    api -o /dev/null --data-binary @"$WORK/backup.json" "$ATTACK_BASE/api/restore"
  fi
done
document_is_plain || miss "the document has lines of its own"

before=$(stored)
status=$(api -o "$WORK/answer" -w '%{http_code}' -X PUT -d '{"wg_device":"-j"}' "$ATTACK_BASE/api/settings")
figure "PUT /api/settings wg_device -j" "status $status: $(head -c 200 "$WORK/answer")"
[ "$status" = 400 ] || miss "wg_device -j answered $status"
[ "$(stored)" = "$before" ] || miss "wg_device -j changed the stored files"

# A client file that an older version let a restore poison: at the next start the poisoned client
# stays in the file but off the interface, the others come up, and its document is refused.
attack_new_client bob >/dev/null
attack_stop
/usr/bin/python3 - "$WORK/conf/peers.json" "$client" "$WORK" <<'PY'
import json, sys
peers = json.load(open(sys.argv[1]))
for peer in peers:
    name = "alice" if peer["id"] == sys.argv[2] else "bob"
    open(f"{sys.argv[3]}/{name}.key", "w").write(peer["privateKey"] + "\n")
    if name == "alice":
        peer["dns"] = "\nPostUp = touch " + sys.argv[3] + "/pwned"
json.dump(peers, open(sys.argv[1], "w"), indent=1)
PY
poisoned_file=$(sha256sum <"$WORK/conf/peers.json")

# The next start works with what is stored.
started=$(attack_starts)
(cd "$WORK" && ulimit -n $ATTACK_FDS && exec ./quorvel >>"$WORK/stdout.log" 2>&1) &
SERVER_PID=$!
deadline=$((SECONDS + 60))
until attack_started_since "$started" || ! kill -0 "$SERVER_PID" 2>/dev/null || [ $SECONDS -ge $deadline ]; do
  sleep 0.2
done
if attack_started_since "$started"; then
  figure "restart" "started"
else
  figure "restart" "failed: $(tail -n 2 "$WORK/stdout.log" | tr '\n' ' ')"
  miss "the server did not start again"
fi
[ ! -e "$WORK/pwned" ] || miss "a planted command ran"
live=$(wg show quorvel peers 2>&1)
figure "poisoned client at start" "$(grep -c . <<<"$live") peer(s) on the interface"
grep -qF "$(wg pubkey <"$WORK/alice.key")" <<<"$live" && miss "the poisoned client is on the interface"
grep -qF "$(wg pubkey <"$WORK/bob.key")" <<<"$live" || miss "the other client is not on the interface: $live"
[ "$(sha256sum <"$WORK/conf/peers.json")" = "$poisoned_file" ] || miss "the start rewrote the client file"
attack_session
status=$(api -o "$WORK/answer" -w '%{http_code}' "$ATTACK_BASE/api/wireguard/client/$client/configuration")
figure "poisoned client's document" "status $status"
grep -q PostUp "$WORK/answer" && miss "the poisoned client's document carries the planted line"
[ "$status" != 200 ] || miss "the poisoned client's document answered 200"

[ "$failures" = 0 ] || ns_fail "$failures attacks got through"
echo PASS

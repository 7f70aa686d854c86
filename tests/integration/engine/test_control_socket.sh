#!/usr/bin/env bash
# The engine's control socket: where and how it is created, a stale socket replaced, a live one
# refused, malformed requests answered with an errno while the connection goes on, and the file
# gone after shutdown.
source "$(dirname "$0")/lib.sh"
ns_isolate "$@"
WORK=$(mktemp -d /tmp/quorvel-engine.XXXXXX)
trap 'engine_teardown' EXIT
SOCKET=/var/run/wireguard/wgt.sock

uapi() {  # uapi REQUEST...: sends the requests on one connection, prints each reply and "--"
  python3 - "$SOCKET" "$@" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
for request in sys.argv[2:]:
    s.sendall(request.encode().decode('unicode_escape').encode('latin-1'))
    reply = b''
    while b'errno=' not in reply or not reply.endswith(b'\n\n'):
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
    sys.stdout.write(reply.decode('latin-1') + '--\n')
PY
}

start_driver() {
  "$DRIVER" wgt 1420 >"$WORK/wgt.log" 2>&1 &
  echo $! > "$WORK/wgt.pid"
}

echo "-- folder and socket modes"
umount /var/run/wireguard 2>/dev/null || true
rmdir /var/run/wireguard
start_driver
ns_wait_for 10 test -S "$SOCKET"
[ "$(stat -c %a /var/run/wireguard)" = 755 ] || fail "folder mode $(stat -c %a /var/run/wireguard)"
[ "$(stat -c %a "$SOCKET")" = 700 ] || fail "socket mode $(stat -c %a "$SOCKET")"
ip link show wgt >/dev/null || fail "no TUN device"
ip -o link show wgt | grep -q "mtu 1420 " || fail "MTU: $(ip -o link show wgt)"

echo "-- a socket another process answers on is refused"
python3 - <<'PY' > "$WORK/listener.log" 2>&1 &
import socket, time
s = socket.socket(socket.AF_UNIX)
s.bind('/var/run/wireguard/busy.sock')
s.listen()
time.sleep(30)
PY
listener=$!
ns_wait_for 10 test -S /var/run/wireguard/busy.sock
if "$DRIVER" busy 1420 >"$WORK/busy.log" 2>&1; then fail "started on a socket in use"; fi
grep -q "unix socket in use" "$WORK/busy.log" || fail "busy socket: $(cat "$WORK/busy.log")"
kill $listener
wait $listener 2>/dev/null || true

echo "-- a stale socket file is replaced"
# The listener above died without removing its file: nobody answers on it any more.
[ -S /var/run/wireguard/busy.sock ] || fail "no stale socket to test with"
"$DRIVER" busy 1420 >"$WORK/busy.log" 2>&1 &
busy=$!
ns_wait_for 10 sh -c "printf 'get=1\n\n' | python3 -c \"import socket;s=socket.socket(socket.AF_UNIX);s.connect('/var/run/wireguard/busy.sock');s.sendall(b'get=1\\\\n\\\\n');print(s.recv(100))\" | grep -q errno=0"
kill $busy
wait $busy 2>/dev/null || true

echo "-- get and set, and malformed requests on one connection"
key=$(printf '%064x' 7)
uapi "set=1\nprivate_key=$key\nlisten_port=40001\nfwmark=0\nreplace_peers=true\n\n" "get=1\n\n" > "$WORK/replies.txt"
grep -q "^errno=0$" "$WORK/replies.txt" || fail "valid set refused: $(cat "$WORK/replies.txt")"
grep -q "^listen_port=40001$" "$WORK/replies.txt" || fail "get after set: $(cat "$WORK/replies.txt")"
ss -lun | grep -q ":40001 " || fail "not listening on UDP 40001"
uapi "set=1\nlisten_port=abc\n\n" "bogus=1\n\n" "set=1\nno equals sign\n\n" \
  "set=1\npublic_key=$(printf '%064x' 9)\nallowed_ip=10.0.0.1/33\n\n" \
  "set=1\npublic_key=zz\n\n" "set=1\nprotocol_version=2\n\n" "get=1\n\n" > "$WORK/replies.txt"
[ "$(grep -c '^errno=-22$' "$WORK/replies.txt")" = 6 ] || fail "malformed requests: $(cat "$WORK/replies.txt")"
grep -q "^listen_port=40001$" "$WORK/replies.txt" || fail "connection did not go on: $(cat "$WORK/replies.txt")"
# A refused request changes nothing, not even its valid first lines.
uapi "set=1\nlisten_port=40002\npublic_key=$(printf '%064x' 9)\nendpoint=nonsense\n\n" "get=1\n\n" > "$WORK/replies.txt"
grep -q "^listen_port=40001$" "$WORK/replies.txt" || fail "half-applied request: $(cat "$WORK/replies.txt")"
grep -q "public_key" "$WORK/replies.txt" && fail "half-applied request added a peer"

echo "-- wg set and wg show"
wg set wgt listen-port 40003 fwmark 0x42 peer "$(wg genkey | wg pubkey)" allowed-ips 10.1.0.0/16,::/0 \
  endpoint 127.0.0.1:9 persistent-keepalive 25 || fail "wg set"
wg show wgt > "$WORK/show.txt"
grep -q "listening port: 40003" "$WORK/show.txt" || fail "wg show: $(cat "$WORK/show.txt")"
grep -q "fwmark: 0x42" "$WORK/show.txt" || fail "wg show fwmark: $(cat "$WORK/show.txt")"
grep -q "allowed ips: 10.1.0.0/16, ::/0" "$WORK/show.txt" || fail "wg show allowed ips: $(cat "$WORK/show.txt")"
grep -q "persistent keepalive: every 25 seconds" "$WORK/show.txt" || fail "wg show keepalive: $(cat "$WORK/show.txt")"

echo "-- the socket file goes with the engine"
kill "$(cat "$WORK/wgt.pid")"
wait "$(cat "$WORK/wgt.pid")" 2>/dev/null || true
[ ! -e "$SOCKET" ] || fail "socket file left after shutdown"
ip link show wgt >/dev/null 2>&1 && fail "TUN device left after shutdown"
echo PASS

#!/usr/bin/env bash
# Start-up of the real executable when something is wrong, in namespaces of its own.
#  - A web port or WireGuard port taken, a bad key, MTU or address: exit status 1, the reason on
#    standard error and in the log, and the host as it was (no rule, forwarding, link or socket).
#  - A second copy from the same folder is refused before it touches anything; one from another
#    folder fails on the interface. Either way the first copy keeps serving its clients.
#  - A relay port taken and an empty "host" are survived: warnings on standard error, in the log
#    and in GET /api/warnings, while the page and the VPN work.
source "$(dirname "$0")/../../lib/ns.sh"
source "$(dirname "$0")/../../lib/config.sh"
source "$(dirname "$0")/../../lib/server.sh"
ns_isolate "$@"

ns_workdir
SERVER_DIR=$WORKDIR
password=s3cret
holder=
trap 'server_kill; [ -z "$holder" ] || kill "$holder" 2>/dev/null; rm -rf "$WORKDIR"' EXIT

# What the server may change on the host, to compare before and after.
host_state() {
  iptables -S
  iptables -t nat -S
  cat /proc/sys/net/ipv4/ip_forward
  ip -o link show | cut -d: -f2
  ls -A /var/run/wireguard
}
clean=$(host_state)

# hold PROTOCOL PORT: keeps the port busy from another process until release.
hold() {
  ns_start_waiting 10 held "$WORKDIR/hold.out" python3 -c 'import socket, sys, time
kind = socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM
s = socket.socket(socket.AF_INET, kind)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the server does: no TIME_WAIT in the way
# The copy refused just before may still be letting go of the port for a moment.
for attempt in range(50):
    try:
        s.bind(("0.0.0.0", int(sys.argv[2])))
        break
    except OSError:
        if attempt == 49: raise
        time.sleep(0.1)
if kind == socket.SOCK_STREAM: s.listen()
print("held", flush=True)
time.sleep(3600)' "$1" "$2"
  holder=$NS_STARTED_PID
}
release() {
  kill "$holder"
  wait "$holder" 2>/dev/null || true
  holder=
}

# refused WHAT TEXT: a start that must end with status 1, TEXT on standard error and in the log,
# and the host as clean as before.
refused() {
  local what=$1 text=$2 status=0
  rm -f "$WORKDIR/quorvel.log"
  (cd "$WORKDIR" && timeout 120 ./quorvel >"$WORKDIR/stdout.log" 2>"$WORKDIR/stderr.log") || status=$?
  [ $status = 1 ] || ns_fail "$what: exit status $status, want 1; stderr: $(cat "$WORKDIR/stderr.log")"
  grep -qF -- "$text" "$WORKDIR/stderr.log" || ns_fail "$what: standard error lacks '$text': $(cat "$WORKDIR/stderr.log")"
  grep -qF -- "$text" "$WORKDIR/quorvel.log" || ns_fail "$what: the log lacks '$text'"
  [ "$(host_state)" = "$clean" ] || ns_fail "$what: left behind: $(diff <(echo "$clean") <(host_state))"
  echo "ok: $what"
}

config() { write_test_config "$WORKDIR" password="\"$password\"" "$@"; }

config
hold tcp 50121
refused "web port taken" "failed to start web server: listen tcp 0.0.0.0:50121: Address already in use"
release
hold udp 50120
refused "WireGuard port taken" "failed to create wireguard: "
release
config wg_private_key='"not-a-key"'
refused "bad key" "failed to create wireguard: "
config wg_mtu=70000
refused "bad MTU" "setting wg_mtu in $WORKDIR/conf/config.json refused: MTU must be between 1280 and 9000"
config wg_address='"10.0.0.0/24"'
refused "bad server address" "setting wg_address in $WORKDIR/conf/config.json refused: Address must be an IPv4 address"

# --- a second copy while one runs
config
server_start
server_login "$password"
api POST /api/wireguard/client -H 'Content-Type: application/json' -d '{"name":"first"}' >/dev/null
[ "$(api_status)" = 200 ] || ns_fail "create: $(api_status) $(cat "$WORKDIR/body")"
running=$(host_state)

status=0
(cd "$WORKDIR" && timeout 60 ./quorvel >"$WORKDIR/second.out" 2>"$WORKDIR/second.err") || status=$?
[ $status = 1 ] || ns_fail "second copy: exit status $status; stderr: $(cat "$WORKDIR/second.err")"
grep -qF "another quorvel is already running from $WORKDIR/" "$WORKDIR/second.err" ||
  ns_fail "second copy: $(cat "$WORKDIR/second.err")"

other=$(mktemp -d /tmp/quorvel-other.XXXXXX)
cp "$WORKDIR/quorvel" "$other/"
write_test_config "$other" port=50131 wg_port=50130 wg_proxy_address='":50132"'
status=0
(cd "$other" && timeout 60 ./quorvel >"$other/stdout.log" 2>"$other/stderr.log") || status=$?
grep -qF "failed to create wireguard: " "$other/stderr.log" || ns_fail "copy from another folder: $(cat "$other/stderr.log")"
rm -rf "$other"
[ $status = 1 ] || ns_fail "copy from another folder: exit status $status"

[ "$(host_state)" = "$running" ] || ns_fail "a refused copy changed the host: $(diff <(echo "$running") <(host_state))"
api POST /api/wireguard/client -H 'Content-Type: application/json' -d '{"name":"second"}' >/dev/null
[ "$(api_status)" = 200 ] || ns_fail "the first copy no longer serves clients: $(api_status) $(cat "$WORKDIR/body")"
[ "$(wg show quorvel peers | wc -l)" = 2 ] || ns_fail "peers: $(wg show quorvel peers)"
server_stop
[ "$(host_state)" = "$clean" ] || ns_fail "stop left behind: $(diff <(echo "$clean") <(host_state))"
echo "ok: second copies refused, the first served on"

# --- warnings the server runs on with: the relay's port taken, an empty host
config host='""'
hold tcp 50122
server_start
for text in 'failed to start proxy: ' "host is empty in $WORKDIR/conf/config.json: every client configuration gets the endpoint :50120"; do
  ns_wait_for 10 grep -qF -- "$text" "$WORKDIR/stderr.log"
  grep -qF -- "$text" "$WORKDIR/quorvel.log" || ns_fail "the log lacks '$text'"
done
release
[ "$(api GET /api/warnings)" = '{"error":"Not logged in"}' ] || ns_fail "warnings without a session: $(cat "$WORKDIR/body")"
server_login "$password"
warnings=$(api GET /api/warnings)
[[ "$warnings" == '[{"id":"hostEmpty","message":"host is empty in '* ]] || ns_fail "warnings: $warnings"
[[ "$warnings" == *'{"id":"relayFailed","message":"failed to start proxy: '* ]] || ns_fail "warnings: $warnings"
api POST /api/wireguard/client -H 'Content-Type: application/json' -d '{"name":"third"}' >/dev/null
[ "$(api_status)" = 200 ] || ns_fail "create without the relay: $(api_status)"
[ "$(wg show quorvel peers | wc -l)" = 3 ] || ns_fail "the VPN does not take clients without the relay"
server_stop
echo "ok: relay and host warnings"
echo PASS

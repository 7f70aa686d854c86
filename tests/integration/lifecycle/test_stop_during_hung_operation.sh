#!/usr/bin/env bash
# SIGTERM while a client operation hangs with the interface lock held: the engine's control socket
# is replaced by one that takes connections and never answers, a client is added through the API,
# and the signal comes while that request waits. The process must end within 10 seconds (service
# managers kill it soon after), with status 0, its firewall rules gone and forwarding restored.
source "$(dirname "$0")/lifecycle_lib.sh"
ns_isolate "$@"
lifecycle_setup
trap '[ -z "$server_pid" ] || kill -9 "$server_pid" 2>/dev/null; [ -z "${standin_pid:-}" ] || kill "$standin_pid" 2>/dev/null; rm -rf "$WORKDIR"' EXIT

start_server
login
[ "$(our_rules)" = "5 1" ] || lifecycle_fail "rules of ours at start: $(our_rules)"

socket=/var/run/wireguard/quorvel.sock
python3 - "$socket" "$WORKDIR/connected" <<'PY' &
import os, socket, sys
path, marker = sys.argv[1], sys.argv[2]
os.unlink(path)
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(path)
listener.listen(64)
open(marker + ".listening", "w").close()
held = []
while True:
    connection, _ = listener.accept()
    held.append(connection)  # never read, never answered
    with open(marker, "a") as f:
        f.write("connected\n")
PY
standin_pid=$!
ns_wait_for 30 test -e "$WORKDIR/connected.listening"

api POST /api/wireguard/client -H 'Content-Type: application/json' -d '{"name":"stuck"}' >"$WORKDIR/add-status" &
request_pid=$!
ns_wait_for 20 test -s "$WORKDIR/connected"

kill -TERM "$server_pid"
ended=
for _ in $(seq 1 100); do
  if ! kill -0 "$server_pid" 2>/dev/null; then ended=1; break; fi
  sleep 0.1
done
[ -n "$ended" ] || lifecycle_fail "still running 10 seconds after SIGTERM"
wait "$server_pid" || lifecycle_fail "exit status $? after SIGTERM"
server_pid=
wait "$request_pid" || true
expect_rules_as_before
[ "$(cat /proc/sys/net/ipv4/ip_forward)" = 0 ] || lifecycle_fail "forwarding left on"
echo "PASS: SIGTERM during a hung operation ended the process in time, rules and forwarding restored"

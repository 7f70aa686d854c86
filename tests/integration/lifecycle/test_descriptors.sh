#!/usr/bin/env bash
# The server's descriptors. Its limit is raised at start from the usual soft 1024 to the hard
# limit. Every descriptor beyond standard input, output and error is close-on-exec, so that no
# program it runs (iptables, a package manager) inherits a listening port, a client's connection,
# the engine's sockets or a file: checked while connections are held open on the web port, the
# relay (a WebSocket, with its UDP socket towards the interface) and the engine's control socket,
# once over plain HTTP and once with the port speaking TLS.
source "$(dirname "$0")/lifecycle_lib.sh"
ns_isolate "$@"
lifecycle_setup
trap '[ -z "$server_pid" ] || kill -9 "$server_pid" 2>/dev/null; [ -z "${holder_pid:-}" ] || kill "$holder_pid" 2>/dev/null; rm -rf "$WORKDIR"' EXIT

relay_port=50122

# Opens a connection to the web port (an answered request first, unless the scheme is https), a
# WebSocket to the relay and, where the engine runs, a connection to its control socket, prints
# "held" and keeps them open until killed.
hold_connections() {
  python3 - "$LIFECYCLE_PORT" "$relay_port" "$1" <<'PY'
import base64, os, socket, sys, time
web_port, relay_port, tls = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "https"
web = socket.create_connection(("127.0.0.1", web_port))
if not tls:
    web.sendall(b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert web.recv(4096).startswith(b"HTTP/1.1 200")
relay = socket.create_connection(("127.0.0.1", relay_port))
key = base64.b64encode(os.urandom(16)).decode()
relay.sendall(("GET /quorvel HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
               "Origin: http://127.0.0.1\r\n\r\n" % key).encode())
assert relay.recv(4096).startswith(b"HTTP/1.1 101")
held = [web, relay]
if os.path.exists("/var/run/wireguard/quorvel.sock"):
    control = socket.socket(socket.AF_UNIX)
    control.connect("/var/run/wireguard/quorvel.sock")
    held.append(control)
print("held", flush=True)
time.sleep(120)
PY
}

# The server's descriptors above 2 that lack close-on-exec (O_CLOEXEC in the flags of fdinfo),
# one "NUMBER -> TARGET" line each.
inheritable_descriptors() {
  local info fd flags
  for info in /proc/"$server_pid"/fdinfo/*; do
    fd=${info##*/}
    [ "$fd" -gt 2 ] || continue
    flags=$(awk '/^flags:/ {print $2}' "$info" 2>/dev/null) || continue
    [ -n "$flags" ] || continue  # closed since the listing
    (((8#$flags & 8#2000000) != 0)) || echo "$fd -> $(readlink "/proc/$server_pid/fd/$fd")"
  done
}

# start_clean SCHEME: the server, started with nothing open beyond 0-2 so that every other
# descriptor it holds is its own, and with a soft descriptor limit of 1024.
start_clean() {
  (
    cd "$WORKDIR"
    ulimit -S -n 1024
    for fd in /proc/"$BASHPID"/fd/*; do
      fd=${fd##*/}
      [ "$fd" -le 2 ] || eval "exec $fd>&-"
    done
    exec ./quorvel >>"$WORKDIR/stdout.log" 2>&1
  ) &
  server_pid=$!
  ns_wait_for 60 grep -q "$1 server started" "$WORKDIR/stdout.log"
}

# check SCHEME: starts the server, holds the connections and checks every descriptor.
check() {
  start_clean "$1"
  ns_start_waiting 30 held "$WORKDIR/holder.out" hold_connections "$1"
  holder_pid=$NS_STARTED_PID
  local sockets left limits
  limits=$(awk '/^Max open files/ {print $4 " " $5}' "/proc/$server_pid/limits")
  [ "${limits% *}" = "${limits#* }" ] || lifecycle_fail "$1: descriptor limit not raised: soft and hard $limits"
  sockets=$(find "/proc/$server_pid/fd" -lname 'socket:*' | wc -l)
  left=$(inheritable_descriptors)
  [ -z "$left" ] || lifecycle_fail "$1: descriptors without close-on-exec:"$'\n'"$left"
  echo "$1: $sockets sockets among $(find "/proc/$server_pid/fd" -mindepth 1 | wc -l) descriptors, all close-on-exec beyond 0-2"
  kill "$holder_pid"
  wait "$holder_pid" 2>/dev/null || true
  holder_pid=
  kill -TERM "$server_pid"
  wait "$server_pid" || lifecycle_fail "$1: exit status $? after SIGTERM"
  server_pid=
}

check http

# Over TLS the connection is held before its ClientHello, while the certificate is not yet asked
# for; nothing is ordered.
write_test_config "$WORKDIR" port=$LIFECYCLE_PORT password="\"$LIFECYCLE_PASSWORD\"" auto_ssl=true \
  host='"vpn.example.test"'
: >"$WORKDIR/stdout.log"
check https
echo "PASS: the descriptor limit raised to $(ulimit -H -n), every descriptor beyond 0-2 close-on-exec"

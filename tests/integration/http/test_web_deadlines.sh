#!/usr/bin/env bash
# The web port's time limits on the phases that come before any handler, with the real executable
# in a namespace of its own: over HTTP, a connection that sends nothing, one that stops in the
# middle of its request line and one that idles after an answered request are closed at the read
# limit (30 s); with TLS, a connection that sends nothing and one that stops inside its ClientHello
# are closed at the ClientHello limit (10 s), and one that stops after its ClientHello at the
# handshake limit (15 s). Meanwhile the port keeps answering others.
source "$(dirname "$0")/../../lib/ns.sh"
source "$(dirname "$0")/../../lib/config.sh"

ns_isolate "$@"

work=$(mktemp -d /tmp/quorvel-web-deadlines.XXXXXX)
cp "${QUORVEL_BIN:?QUORVEL_BIN is not set}" "$work/quorvel"
port=50121
server_pid=
trap '[ -z "$server_pid" ] || kill -9 "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

start_server() {
  : >"$work/stdout.log"
  (cd "$work" && exec ./quorvel >>"$work/stdout.log" 2>&1) &
  server_pid=$!
  ns_wait_for 60 grep -q "$1 server started" "$work/stdout.log"
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" || ns_fail "exit status $? after SIGTERM"
  server_pid=
}

# held_until_closed SCHEME LIMIT: opens the connections of that scheme, then waits up to LIMIT
# seconds for the server to close each; prints when each went, fails if one is still open.
held_until_closed() {
  python3 - "$port" "$1" "$2" "$name" <<'PY'
import socket, ssl, sys, time
port, scheme, limit, name = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4]
def connect(sent=b""):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(sent)
    return s
if scheme == "http":
    answered = connect(b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert answered.recv(4096).startswith(b"HTTP/1.1 200"), "no answer before idling"
    held = {"nothing sent": connect(), "half a request line": connect(b"GET /api/ver"),
            "idle after an answer": answered}
else:
    # A handshake record announcing 512 bytes of ClientHello, of which 4 arrive.
    held = {"nothing sent": connect(), "half a ClientHello": connect(bytes.fromhex("1603010200010001fc"))}
    # A whole ClientHello for the certificate's name, and then silence.
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    client = ssl.create_default_context()
    client.check_hostname, client.verify_mode = False, ssl.CERT_NONE
    handshake = client.wrap_bio(incoming, outgoing, server_hostname=name)
    try:
        handshake.do_handshake()
    except ssl.SSLWantReadError:
        pass
    held["stopped after its ClientHello"] = connect(outgoing.read())
started = time.monotonic()
for s in held.values():
    s.settimeout(0.2)
open_ones = dict(held)
while open_ones and time.monotonic() - started < limit:
    for name, s in list(open_ones.items()):
        try:
            closed = s.recv(65536) == b""
        except socket.timeout:
            closed = False
        except ConnectionResetError:
            closed = True
        if closed:
            print(f"{scheme}, {name}: closed after {time.monotonic() - started:.1f} s")
            del open_ones[name]
    # Others are served all along.
    other = connect(b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" if scheme == "http" else b"")
    other.close()
for name in open_ones:
    print(f"{scheme}, {name}: still open after {limit:.0f} s")
sys.exit(1 if open_ones else 0)
PY
}

name=vpn.example.test
write_test_config "$work" port=$port
start_server http
held_until_closed http 45 || ns_fail "an HTTP connection outlived the read limit"
stop_server

# The certificate is in the cache, so that nothing is ordered.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 90 -subj /CN=deadlines \
  -addext "subjectAltName=DNS:$name" -keyout "$work/cert.key" -out "$work/cert.pem" 2>/dev/null
mkdir -m 0700 "$work/cert"
cat "$work/cert.key" "$work/cert.pem" >"$work/cert/$name"
chmod 0600 "$work/cert/$name"
write_test_config "$work" port=$port auto_ssl=true host="\"$name\""
QUORVEL_ACME_DIRECTORY=https://127.0.0.1:9/dir start_server https
held_until_closed https 30 || ns_fail "a TLS connection outlived the ClientHello or handshake limit"
stop_server
echo PASS

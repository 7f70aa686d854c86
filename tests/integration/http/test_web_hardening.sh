#!/usr/bin/env bash
# The web port of the real executable against hostile and careless clients, in a network namespace
# of its own: a password kept as an Argon2id hash (made by -hash-password without root, and by
# Debian's argon2 tool), security headers, byte ranges that cannot amplify, body and nesting
# limits, throttled and logged logins, cross-site refusal, logout ending every session, the
# per-address connection cap, and the page, the settings and the login answering while client
# operations hang on the WireGuard control socket.
source "$(dirname "$0")/../../lib/ns.sh"
source "$(dirname "$0")/../../lib/config.sh"
source "$(dirname "$0")/../../lib/server.sh"

ns_isolate "$@"

ns_workdir
work=$WORKDIR
SERVER_DIR=$work
chmod 0755 "$work"
port=$SERVER_PORT
base=http://127.0.0.1:$port
password='correct horse'
hang_pid=
cleanup() {
  [ -z "$hang_pid" ] || kill "$hang_pid" 2>/dev/null || true
  server_kill
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "--- server output"
  cat "$work/stdout.log" "$work/stderr.log" || true
  echo "--- log"
  cat "$work/quorvel.log" 2>/dev/null || true
  ns_fail "$@"
}
json='Content-Type: application/json'
login() { api POST /api/session -H "$json" -d "{\"password\":\"$password\"}" "$@" >/dev/null; }

# --- The password as a hash, made without root.
hash=$(printf '%s' "$password" | setpriv --reuid=65534 --regid=65534 --clear-groups "$work/quorvel" -hash-password) ||
  ns_fail "-hash-password as nobody failed"
[[ "$hash" == '$argon2id$v=19$m='*',t='*',p='*'$'*'$'* ]] || ns_fail "not a PHC Argon2id hash: $hash"
write_test_config "$work" port=$port password="\"$hash\"" log_level='"warning"'
server_start
grep -q "$password" "$work/conf/config.json" && fail "the password is in the file"

# --- Security headers on every answer.
for path in / /api/version /nothing /api/wireguard/client; do
  api GET "$path" >/dev/null
  [ "$(api_header X-Frame-Options)" = DENY ] || fail "$path: X-Frame-Options '$(api_header X-Frame-Options)'"
  [ "$(api_header X-Content-Type-Options)" = nosniff ] || fail "$path: X-Content-Type-Options"
  [ "$(api_header Referrer-Policy)" = no-referrer ] || fail "$path: Referrer-Policy"
  [[ "$(api_header Content-Security-Policy)" == "default-src 'self'; script-src 'self' "* ]] || fail "$path: CSP '$(api_header Content-Security-Policy)'"
  [ -z "$(api_header Strict-Transport-Security)" ] || fail "$path: HSTS over plain HTTP"
done

# --- Byte ranges.
size=$(api GET /js/app.js | wc -c)
api GET /js/app.js -H 'Range: bytes=-0' >/dev/null
expect_status 416 "bytes=-0"
[ "$(api_header Content-Range)" = "bytes */$size" ] || fail "bytes=-0: Content-Range '$(api_header Content-Range)'"
overlapping="bytes=0-$(printf ',0-%.0s' $(seq 1 2000))"
[ "$(api GET /js/app.js -H "Range: $overlapping" | wc -c)" = "$size" ] || fail "overlapping ranges: not the file once"
expect_status 200 "overlapping ranges"
many="bytes=$(seq -s, 0 2 16 | sed -E 's/([0-9]+)/\1-\1/g')"
api GET /js/app.js -H "Range: $many" >/dev/null
expect_status 200 "nine ranges"
answer=$(api GET /js/app.js -H 'Range: bytes=0-9, 100-199' -H 'Accept-Encoding: gzip' | wc -c)
expect_status 206 "two ranges"
[[ "$(api_header Content-Type)" == "multipart/byteranges; boundary="* ]] || fail "two ranges: $(api_header Content-Type)"
[ -z "$(api_header Content-Encoding)" ] || fail "a partial answer was compressed"
[ "$answer" -lt 1000 ] || fail "two ranges of 110 bytes answered with $answer bytes"

# --- Bodies: the size is checked on the announced length, a chunked body is cut at the same size,
# and nesting is limited.
head -c 20000 /dev/zero | tr '\0' a >"$work/big"
api POST /api/session -H "$json" --data-binary @"$work/big" >/dev/null
expect_status 413 "20 KB body"
api POST /api/session -H "$json" -H 'Transfer-Encoding: chunked' --data-binary @"$work/big" >/dev/null
expect_status 413 "20 KB chunked body"
head -c 16000 /dev/zero | tr '\0' '[' >"$work/nested"
[ "$(api POST /api/session -H "$json" --data-binary @"$work/nested" --interface 127.0.0.9)" = '{"error":"Missing password"}' ] ||
  fail "nested body: $(api_status) $(cat "$work/body")"

# --- Logins: right, throttled, logged with the address and never the password tried.
login
expect_status 204 "login with the hashed password"
[[ "$(api_header Set-Cookie)" == *"; HttpOnly; SameSite=Lax" ]] || fail "cookie attributes: $(api_header Set-Cookie)"
# Ten wrong passwords, each waited for when told to wait; the last one makes the address wait
# eight seconds, so the right password right after it is refused too.
python3 - "$port" "$password" <<'PY' || fail "login throttle"
import http.client, json, socket, sys, time
port, password = int(sys.argv[1]), sys.argv[2]
def attempt(word):
    connection = http.client.HTTPConnection("127.0.0.1", port, source_address=("127.0.0.5", 0))
    connection.request("POST", "/api/session", body=json.dumps({"password": word}),
                       headers={"Content-Type": "application/json"})
    answer = connection.getresponse()
    answer.read()
    return answer.status, answer.getheader("Retry-After")
wrong = 0
while wrong < 10:
    status, retry = attempt(f"guess-{wrong}")
    if status == 401:
        wrong += 1
    elif status == 429 and retry and retry.isdigit():
        time.sleep(int(retry) + 0.2)
    else:
        sys.exit(f"wrong password: {status}")
status, retry = attempt(password)
print(f"right password from the throttled address: {status}, Retry-After {retry}")
sys.exit(0 if status == 429 and int(retry) >= 1 else 1)
PY
login --interface 127.0.0.6
expect_status 204 "the right password from another address"
cookie=$(api_header Set-Cookie)
auth=(-H "Cookie: ${cookie%%;*}")
[ "$(grep -c 'level=warning msg="login from 127.0.0.5 failed: Incorrect password"' "$work/quorvel.log")" = 10 ] ||
  fail "failed logins are not logged once each"
grep -q 'guess-' "$work/quorvel.log" && fail "a password tried reached the log"

# --- State changes from another site's page are refused; the page's own and curl's pass.
api POST /api/wireguard/client "${auth[@]}" -H "$json" -H 'Origin: https://evil.example' -d '{"name":"phone"}' >/dev/null
expect_status 403 "cross-origin create"
api POST /api/wireguard/client/x/disable "${auth[@]}" -H 'Sec-Fetch-Site: cross-site' >/dev/null
expect_status 403 "bodiless cross-site POST"
api POST /api/wireguard/client "${auth[@]}" -H "$json" -H "Origin: http://127.0.0.1:$port" -H 'Sec-Fetch-Site: same-origin' -d '{"name":"phone"}' >/dev/null
expect_status 200 "same-origin create"

# --- Logout ends every session issued before it.
api DELETE /api/session "${auth[@]}" >/dev/null
expect_status 204 "logout"
api GET /api/wireguard/client "${auth[@]}" >/dev/null
expect_status 401 "a cookie replayed after logout"

# --- One address cannot take every connection; others still get in.
python3 - "$port" <<'PY' || fail "per-address connection cap"
import socket, sys, time
port = int(sys.argv[1])
held = []
for _ in range(80):
    s = socket.socket()
    s.bind(("127.0.0.3", 0))
    s.connect(("127.0.0.1", port))
    held.append(s)
# The refused ones are closed at once; the admitted ones wait for a request (30 s).
open_ones, refused = list(held), 0
for s in held:
    s.setblocking(False)
deadline = time.time() + 10
while refused < 16 and time.time() < deadline:
    time.sleep(0.2)
    for s in list(open_ones):
        try:
            closed = s.recv(1) == b""
        except BlockingIOError:
            closed = False
        except ConnectionResetError:
            closed = True
        if closed:
            refused += 1
            open_ones.remove(s)
print(f"{refused} of 80 idle connections from one address refused")
other = socket.create_connection(("127.0.0.1", port))
other.sendall(b"GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
reply = other.recv(100)
sys.exit(0 if refused == 16 and reply.startswith(b"HTTP/1.1 200") else 1)
PY

# --- A hash made by Debian's argon2 tool works as well.
server_stop
tool_hash=$(printf '%s' "$password" | argon2 "$(od -An -tx1 -N8 /dev/urandom | tr -d ' \n')" -id -e)
write_test_config "$work" port=$port password="\"$tool_hash\"" log_level='"warning"'
server_start
login
expect_status 204 "login with the argon2 tool's hash"
cookie=$(api_header Set-Cookie)
auth=(-H "Cookie: ${cookie%%;*}")

# --- Client operations hang on a control socket that never answers: they are queued apart, the
# overflow is told 503, and the page, the settings and the login answer all along.
sock=/var/run/wireguard/quorvel.sock
[ ! -e "$sock" ] || mv "$sock" "$sock.real"
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(128)
held = []
while True:
    held.append(s.accept()[0])
' "$sock" &
hang_pid=$!
ns_wait_for 30 test -S "$sock"
pids=()
for i in $(seq 1 40); do
  curl -s --max-time 30 -o /dev/null -w '%{http_code}\n' "${auth[@]}" "$base/api/wireguard/client" >>"$work/stuck" &
  pids+=($!)
done
sleep 2
for path in /api/version / /api/session; do
  curl -sf --max-time 20 -o /dev/null "$base$path" || fail "$path does not answer while operations hang"
done
login --interface 127.0.0.7
expect_status 204 "login while operations hang"
wait "${pids[@]}" || true
grep -qx 503 "$work/stuck" || fail "no 503 for a full operations queue: $(sort "$work/stuck" | uniq -c)"
echo "PASS"

#!/usr/bin/env bash
# The web server over real HTTP (curl) on loopback in a namespace of its own, serving the
# in-memory client operations: route table, static files, sessions, every client route with its
# failures, downloads and QR codes (decoded with zbarimg), compression and connection limits.
source "$(dirname "$0")/../http/lib.sh"
web_begin web "$@"
base=http://127.0.0.1:8080

# request METHOD PATH [curl options]: sets $status; the body is in $work/body, headers in $work/headers.
request() {
  local method=$1 path=$2
  shift 2
  status=$(curl -sS -o "$work/body" -D "$work/headers" -w '%{http_code}' -X "$method" "$@" "$base$path")
}

start_server
grep -qx '⇨ http server started on \[::\]:8080' "$work/server.out" ||
  grep -qx '⇨ http server started on 0.0.0.0:8080' "$work/server.out" ||
  ns_fail "start line: $(cat "$work/server.out")"

# --- Route table and static files
request GET /
check "page" 200
check_header "page" Content-Type "text/html; charset=utf-8"
cmp -s "$work/body" "$QUORVEL_BUILD_DIR/www/index.html" || ns_fail "/ is not index.html"
check_header "page" Last-Modified ""
request GET /index.html
check "index redirect" 301
check_header "index redirect" Location "./"
request GET /api/nothing
check "unknown api path" 404 "404 page not found"
check_header "unknown api path" Content-Type "text/plain; charset=utf-8"
request PUT /api/session
check "405" 405 '{"message":"Method Not Allowed"}'
check_header "405" Allow "OPTIONS, DELETE, GET, POST"
check_header "405" Content-Type "application/json; charset=UTF-8"
[ "$(tail -c1 "$work/body" | od -An -c | tr -d ' ')" = '\n' ] || ns_fail "JSON answer without final newline"
request OPTIONS /api/session
check "options" 204 ""
check_header "options" Allow "OPTIONS, DELETE, GET, POST"
request HEAD /
check "head" 405 ""
check_header "head" Allow "OPTIONS, GET"
request DELETE /api/wireguard/client
check "delete list" 405
check_header "delete list" Allow "OPTIONS, GET, POST"
request GET /js/%7a%zz
check "malformed escape" 400
request GET /%69ndex.html
check "escaped path" 301
check_header "escaped path" Location "./"
request GET /api/session -H 'Range: bytes=0-4'
check "range on api" 200
request GET / -H 'Range: bytes=0-4'
check "range" 206 "$(head -c5 "$QUORVEL_BUILD_DIR/www/index.html")"
size=$(stat -c %s "$QUORVEL_BUILD_DIR/www/index.html")
check_header "range" Content-Range "bytes 0-4/$size"
request GET / -H "Range: bytes=$size-"
check "range past the end" 416
check_header "range past the end" Content-Range "bytes */$size"

# --- Settings
for pair in "version:4.4" "lang:\"en\"" "ui-traffic-stats:true" "ui-chart-type:2"; do
  request GET "/api/${pair%%:*}"
  check "${pair%%:*}" 200 "${pair#*:}"
done
request GET "/api/session?pretty"
check "pretty" 200 "$(printf '{\n  "requiresPassword": true,\n  "authenticated": false\n}')"

# --- Login and logout
request POST /api/session -H "$json" -d '{"password":"wrong"}'
check "wrong password" 401 '{"error":"Incorrect password"}'
request POST /api/session -H "$json" -d '{"password":""}'
check "empty password" 401 '{"error":"Incorrect password"}'
request POST /api/session -H "$json" -d 'password=s3cret'
check "not json" 401 '{"error":"Missing password"}'
request POST /api/session -H "$json" -d '{"password":"s3cret"}'
check "login" 204 ""
set_cookie=$(header Set-Cookie)
[[ "$set_cookie" == connect.sid=*"; Path=/; Expires="*"; Max-Age=86400; HttpOnly"* ]] || ns_fail "login cookie: $set_cookie"
cookie=${set_cookie%%;*}
request GET /api/session -H "Cookie: $cookie"
check "logged in" 200 '{"requiresPassword":true,"authenticated":true}'
value=${cookie#connect.sid=}
middle=$((${#value} / 2))
replacement=A
[ "${value:$middle:1}" != A ] || replacement=B
tampered="connect.sid=${value:0:$middle}$replacement${value:$((middle + 1))}"
request GET /api/session -H "Cookie: $tampered"
check "tampered cookie" 200 '{"requiresPassword":true,"authenticated":false}'
request GET /api/wireguard/client -H "Cookie: $tampered"
check "tampered cookie on clients" 401 '{"error":"Not logged in"}'
request DELETE /api/session -H "Cookie: $cookie"
check "logout" 204 ""
[[ "$(header Set-Cookie)" == "connect.sid=; Path=/; Expires="*"; Max-Age=0" ]] || ns_fail "logout cookie: $(header Set-Cookie)"
request GET /api/wireguard/client -H "Cookie: $cookie"
check "cookie replayed after logout" 401 '{"error":"Not logged in"}'
request POST /api/session -H "$json" -d '{"password":"s3cret"}'
check "login again" 204 ""
cookie=$(header Set-Cookie)
cookie=${cookie%%;*}

# --- Client routes without a session
for route in "GET /api/wireguard/client" "GET /api/wireguard/client/x/qrcode.png" \
  "GET /api/wireguard/client/x/configuration" "POST /api/wireguard/client" \
  "DELETE /api/wireguard/client/x" "POST /api/wireguard/client/x/enable" \
  "PUT /api/wireguard/client/x/name" "PUT /api/wireguard/client/x/address"; do
  request ${route% *} "${route#* }" -H "$json" -d 'not json'
  check "$route without session" 401 '{"error":"Not logged in"}'
done

# --- Clients
auth=(-H "Cookie: $cookie")
request GET /api/wireguard/client "${auth[@]}"
check "empty list" 200 "[]"
request POST /api/wireguard/client "${auth[@]}" -H "$json" -d '{"name":"phone"}'
check "create" 200
id=$(sed -E 's/.*"id":"([^"]+)".*/\1/' "$work/body")
grep -q '"name":"phone"' "$work/body" || ns_fail "create answer: $(body)"
for name in 'alice-01' 'Zoë' ''; do
  request POST /api/wireguard/client "${auth[@]}" -H "$json" -d "{\"name\":\"$name\"}"
  check "create '$name'" 403 '{"error":"Only letters and numbers allowed"}'
done
request POST /api/wireguard/client "${auth[@]}" -H "$json" -d 'not json'
check "create not json" 403 '{"error":"Missing name"}'
request GET /api/wireguard/client "${auth[@]}"
check "list" 200
grep -q "\"id\":\"$id\"" "$work/body" || ns_fail "list: $(body)"
request PUT "/api/wireguard/client/$id/name" "${auth[@]}" -H "$json" -d '{"name":"phone"}'
check "rename" 204 ""
request PUT "/api/wireguard/client/$id/address" "${auth[@]}" -H "$json" -d '{"address":"198.18.0.9"}'
check "readdress" 204 ""
request PUT "/api/wireguard/client/$id/address" "${auth[@]}" -H "$json" -d '{"address":""}'
check "readdress empty" 400 '{"error":"Missing address"}'
request PUT "/api/wireguard/client/$id/address" "${auth[@]}" -H "$json" -d '[1'
check "readdress not json" 403 '{"error":"Missing address"}'
request POST "/api/wireguard/client/$id/disable" "${auth[@]}"
check "disable" 204 ""
request POST "/api/wireguard/client/$id/enable" "${auth[@]}"
check "enable" 204 ""

request GET "/api/wireguard/client/$id/configuration" "${auth[@]}"
check "download" 200
check_header "download" Content-Type "text/plain"
check_header "download" Content-Disposition "attachment; filename*=UTF-8''phone.conf; filename=\"phone.conf\""
cp "$work/body" "$work/phone.conf"
grep -q '^Endpoint = 203.0.113.7:50120$' "$work/phone.conf" || ns_fail "document: $(cat "$work/phone.conf")"
request GET "/api/wireguard/client/$id/qrcode.png" "${auth[@]}"
check "qr" 200
check_header "qr" Content-Type "image/png"
file "$work/body" 2>/dev/null | grep -q 'PNG image data, 200 x 200' ||
  [ "$(od -An -tu1 -j16 -N8 "$work/body" | tr -s ' ')" = " 0 0 0 200 0 0 0 200" ] || ns_fail "QR image is not 200 x 200"
zbarimg --quiet --raw "$work/body" >"$work/scanned" 2>"$work/zbar.err" || ns_fail "zbarimg could not read the QR code"
printf '\n' >>"$work/phone.conf"  # zbarimg ends what it read with a newline
cmp -s "$work/scanned" "$work/phone.conf" || ns_fail "scanned QR code differs: $(cat "$work/scanned")"

# --- Failures of the operations, and a fault in a handler
request GET /api/wireguard/client/nobody/qrcode.png "${auth[@]}"
check "qr of nobody" 404 '{"error":"Client not found"}'
request GET /api/wireguard/client/nobody/configuration "${auth[@]}"
check "download of nobody" 404 '{"error":"Client not found"}'
request DELETE /api/wireguard/client/broken "${auth[@]}"
check "delete failure" 500 '{"error":"stand-in failure"}'
request POST /api/wireguard/client/broken/enable "${auth[@]}"
check "enable failure" 500 '{"error":"stand-in failure"}'
request GET /api/wireguard/client/broken/configuration "${auth[@]}"
check "download failure" 500 '{"error":"stand-in failure"}'
request POST /api/wireguard/client "${auth[@]}" -H "$json" -d '{"name":"panic"}'
check "fault" 500 '{"message":"Internal Server Error"}'
grep -q '^\[PANIC RECOVER\] stand-in fault while adding a client ' "$work/server.out" || ns_fail "no PANIC RECOVER line"
request DELETE "/api/wireguard/client/$id" "${auth[@]}"
check "delete" 204 ""
request GET /api/wireguard/client "${auth[@]}"
check "list after the fault and the delete" 200 "[]"

# --- Compression
request GET /api/version -H 'Accept-Encoding: gzip, deflate'
check_header "gzip" Content-Encoding gzip
check_header "gzip" Vary Accept-Encoding
[ "$(gzip -dc "$work/body")" = 4.4 ] || ns_fail "gzip body does not decode to 4.4"
request GET / --compressed
check_header "gzip page" Content-Encoding gzip
cmp -s "$work/body" "$QUORVEL_BUILD_DIR/www/index.html" || ns_fail "compressed page differs"
request DELETE /api/session -H 'Accept-Encoding: gzip'
check "gzip logout" 204 ""
check_header "gzip logout" Vary Accept-Encoding
check_header "gzip logout" Content-Encoding ""

# --- Limits: oversized header and body, a client too slow to finish its request
request GET / -H "X-Big: $(head -c 20000 /dev/zero | tr '\0' a)"
check "header limit" 431
head -c 2000000 /dev/zero | tr '\0' a >"$work/big"
request POST /api/session -H "$json" --data-binary @"$work/big"
check "body limit" 413
exec 3<>/dev/tcp/127.0.0.1/8080
printf 'GET / HTTP/1.1\r\nHost: x\r\n' >&3
timeout 60 cat <&3 >/dev/null || ns_fail "a request that never ends keeps its connection"
exec 3<&-

# --- A cookie from before a restart is refused
stop_server
start_server
request GET /api/session -H "Cookie: $cookie"
check "cookie after restart" 200 '{"requiresPassword":true,"authenticated":false}'
request GET /api/wireguard/client -H "Cookie: $cookie"
check "clients after restart" 401 '{"error":"Not logged in"}'

# --- The pool running out
stop_server
start_server 0
request POST /api/session -H "$json" -d '{"password":"s3cret"}'
cookie=$(header Set-Cookie)
cookie=${cookie%%;*}
request POST /api/wireguard/client -H "Cookie: $cookie" -H "$json" -d '{"name":"one"}'
check "no free address" 500 '{"error":"Maximum number of clients reached"}'

# --- Port in use
"$server" "$work/config.json" >"$work/second.out" 2>&1 && ns_fail "a second server on the same port started"
grep -q '^failed to start web server: listen tcp 0.0.0.0:8080: ' "$work/second.out" || ns_fail "port in use: $(cat "$work/second.out")"

echo "web API: all checks passed"

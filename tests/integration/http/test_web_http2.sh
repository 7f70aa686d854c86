#!/usr/bin/env bash
# HTTP/2 to the web application with real clients (curl and nghttp, both on libnghttp2 but with
# their own framing logic, and Chromium with its own HTTP/2 stack), in a namespace of its own: cleartext with prior knowledge, then TLS
# with ALPN "h2" on a certificate made here. The answers must match HTTP/1.1's: static tree,
# byte ranges, compression, login cookie and the API; the limits and time limits must hold.
source "$(dirname "$0")/lib.sh"
web_begin h2 "$@"
www=$QUORVEL_BUILD_DIR/www

# request METHOD PATH [curl options]: sets $status (and checks the answer came over HTTP/2);
# the body is in $work/body, headers in $work/headers.
request() {
  local method=$1 path=$2 version
  shift 2
  read -r status version < <(curl -sS "${proto[@]}" -o "$work/body" -D "$work/headers" \
    -w '%{http_code} %{http_version}\n' -X "$method" "$@" "$base$path")
  [ "$version" = 2 ] || ns_fail "$method $path went over HTTP/$version"
}
# The length announced must be the length sent.
check_length() {
  [ "$(header content-length)" = "$(stat -c %s "$work/body")" ] ||
    ns_fail "$1: content-length $(header content-length), body $(stat -c %s "$work/body") bytes"
}
read -r large_size large_file < <(find "$www" -type f -printf '%s %P\n' | sort -n | tail -1)

# The same answers as HTTP/1.1, whichever way HTTP/2 was reached.
same_answers() {
  local label=$1
  request GET /
  check "$label page" 200
  cmp -s "$work/body" "$www/index.html" || ns_fail "$label: / is not index.html"
  check_header "$label page" content-type "text/html; charset=utf-8"
  check_header "$label page" vary Accept-Encoding
  check_length "$label page"
  for name in connection keep-alive transfer-encoding; do
    [ -z "$(header $name)" ] || ns_fail "$label: hop-by-hop header $name in an HTTP/2 answer"
  done

  request GET /api/version -H 'Accept-Encoding: gzip, deflate'
  check_header "$label gzip" content-encoding gzip
  check_header "$label gzip" vary Accept-Encoding
  check_length "$label gzip"
  [ "$(gzip -dc "$work/body")" = 4.4 ] || ns_fail "$label: gzip body does not decode to 4.4"

  request GET / -H 'Range: bytes=0-4'
  check "$label range" 206 "$(head -c5 "$www/index.html")"
  check_header "$label range" content-range "bytes 0-4/$(stat -c %s "$www/index.html")"
  request GET / -H 'Range: bytes=-0'
  check "$label range -0" 416
  check_header "$label range -0" content-range "bytes */$(stat -c %s "$www/index.html")"
  request GET "/$large_file" -H "Range: bytes=0-$(printf ',0-%.0s' $(seq 1 500))"
  check "$label overlapping ranges" 200
  [ "$(stat -c %s "$work/body")" = "$large_size" ] || ns_fail "$label overlapping ranges: not the file once"
  request GET / -H 'Range: bytes=0-4,10-14'
  check "$label two ranges" 206
  check_length "$label two ranges"
  check_header "$label security headers" x-frame-options DENY
  check_header "$label security headers" x-content-type-options nosniff

  request GET /api/nothing
  check "$label unknown api path" 404 "404 page not found"
  check_header "$label unknown api path" content-type "text/plain; charset=utf-8"

  request HEAD /
  check "$label head" 405 ""
  request OPTIONS /api/session
  check "$label options" 204 ""
  check_header "$label options" allow "OPTIONS, DELETE, GET, POST"

  request GET "/$large_file"
  check "$label large file" 200
  cmp -s "$work/body" "$www/$large_file" || ns_fail "$label: $large_file ($large_size bytes) differs"

  request POST /api/session -H "$json" -d '{"password":"wrong"}'
  check "$label wrong password" 401 '{"error":"Incorrect password"}'
  request POST /api/session -H "$json" -d '{"password":"s3cret"}'
  check "$label login" 204 ""
  # Over TLS the cookie is for TLS only and the browser is told to use nothing else.
  if [ "$label" = tls ]; then
    [[ "$(header set-cookie)" == *"; Secure" ]] || ns_fail "$label: cookie without Secure: $(header set-cookie)"
    check_header "$label hsts" strict-transport-security "max-age=31536000"
  else
    [[ "$(header set-cookie)" != *Secure* ]] || ns_fail "$label: Secure cookie over cleartext"
    check_header "$label no hsts" strict-transport-security ""
  fi
  cookie=$(header set-cookie)
  cookie=${cookie%%;*}
  [[ "$cookie" == connect.sid=?* ]] || ns_fail "$label: login cookie '$(header set-cookie)'"
  request GET /api/wireguard/client -H "Cookie: $cookie"
  check "$label client list" 200 "[]"
  request POST /api/wireguard/client -H "Cookie: $cookie" -H "$json" -d '{"name":"phone"}'
  check "$label create" 200
  grep -q '"name":"phone"' "$work/body" || ns_fail "$label create answer: $(body)"
  id=$(sed -E 's/.*"id":"([^"]+)".*/\1/' "$work/body")
  request DELETE "/api/wireguard/client/$id" -H "Cookie: $cookie"
  check "$label delete" 204 ""

  # The session cookie in a field of its own beside another cookie (RFC 9113 8.2.3).
  nghttp -H "cookie: theme=dark" -H "cookie: $cookie" \
    "$base/api/session" >"$work/split" 2>"$work/nghttp.err" || ns_fail "$label nghttp: $(cat "$work/nghttp.err")"
  [ "$(cat "$work/split")" = '{"requiresPassword":true,"authenticated":true}' ] ||
    ns_fail "$label: split cookie fields not joined: $(cat "$work/split")"

  nghttp -nv "$base/api/version" >"$work/settings" 2>&1 || ns_fail "$label nghttp -v: $(cat "$work/settings")"
  sed -n '/recv SETTINGS frame <length=[1-9]/,/recv /p' "$work/settings" >"$work/server-settings"
  grep -q 'SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100' "$work/server-settings" ||
    ns_fail "$label: no stream cap announced: $(cat "$work/server-settings")"
  grep -q 'SETTINGS_MAX_HEADER_LIST_SIZE(0x06):16384' "$work/server-settings" ||
    ns_fail "$label: no header list limit announced: $(cat "$work/server-settings")"

  # Many streams on one connection, answered in full.
  local urls=()
  for i in $(seq 1 30); do urls+=("$base/js/app.js?n=$i" "$base/api/version?n=$i" "$base/$large_file?n=$i"); done
  nghttp -n -s "${urls[@]}" >"$work/streams" 2>&1 ||
    ns_fail "$label: concurrent streams failed: $(tail -5 "$work/streams")"
  [ "$(grep -cE '^ *[0-9]+ +\+' "$work/streams")" = 90 ] ||
    ns_fail "$label: not all 90 streams finished: $(tail -5 "$work/streams")"
  ! grep -E '^ *[0-9]+ +\+' "$work/streams" | awk '{print $5}' | grep -qv '^200$' ||
    ns_fail "$label: a stream did not answer 200: $(cat "$work/streams")"
  # curl 7.88 cannot reuse a prior-knowledge connection (curl issue 10634), so its parallel
  # transfers are checked over TLS only.
  if [ "$label" = tls ]; then
    connects=$(curl -sS --no-progress-meter "${proto[@]}" -Z --parallel-max 20 -o /dev/null -w '%{num_connects}\n' \
      "$base/api/version?[1-20]" | awk '{sum += $1} END {print sum}')
    [ "$connects" = 1 ] || ns_fail "$label: 20 parallel requests took $connects connections"
  fi

  head -c 2000000 /dev/zero | tr '\0' a >"$work/big"
  request POST /api/session -H "$json" --data-binary @"$work/big"
  check "$label body limit" 413
  request GET / -H "X-Big: $(head -c 20000 /dev/zero | tr '\0' a)"
  check "$label header limit" 431
}

# --- Cleartext HTTP/2 with prior knowledge
start_server --h2c --read-timeout 2 --write-timeout 2
grep -qx '⇨ h2c server started on 127.0.0.1:8080' "$work/server.out" || ns_fail "start line: $(cat "$work/server.out")"
base=http://127.0.0.1:8080
proto=(--http2-prior-knowledge)
same_answers h2c

# A client that opens a request and never finishes it: the stream is reset (RST_STREAM CANCEL),
# then the connection, left without streams, gets GOAWAY and is closed.
preface='PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00'
unfinished_get='\x00\x00\x06\x01\x04\x00\x00\x00\x01\x82\x86\x84\x01\x01x'  # GET / without END_STREAM
exec 3<>/dev/tcp/127.0.0.1/8080
printf "$preface$unfinished_get" >&3
timeout 30 cat <&3 >"$work/slow" || ns_fail "a request that never ends keeps its connection"
exec 3<&-
frames=$(od -An -v -tx1 "$work/slow" | tr -d ' \n')
[[ "$frames" == *000004030000000001""00000008* ]] || ns_fail "no RST_STREAM CANCEL for the unfinished request: $frames"
[[ "$frames" == *0000080700000000000000000100000000 ]] || ns_fail "no GOAWAY at the end: $frames"

# A client that never lets the answer's body through (a flow-control window of 0) is cut off
# once the answer has made no progress for the write time limit.
closed_window='\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00'
complete_get='\x00\x00\x06\x01\x05\x00\x00\x00\x01\x82\x86\x84\x01\x01x'  # GET / with END_STREAM
exec 3<>/dev/tcp/127.0.0.1/8080
printf 'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'"$closed_window$complete_get" >&3
timeout 30 cat <&3 >/dev/null || ns_fail "a client with a closed window keeps its connection"
exec 3<&-

# An HTTP/1.1 client on the HTTP/2 port is turned away, and the server goes on.
curl -sS --http1.1 -o /dev/null "$base/" 2>/dev/null && ns_fail "HTTP/1.1 answered on the h2c port"
request GET /api/version
check "after the HTTP/1.1 client" 200 4.4
stop_server

# A stream whose handler waits (here on a client list held for 2 seconds, as behind a busy
# interface lock) does not hold up the next stream on the same connection.
start_server --h2c --hold-list 2
request POST /api/session -H "$json" -d '{"password":"s3cret"}'
cookie=$(header set-cookie)
cookie=${cookie%%;*}
nghttp -n -s -H "cookie: $cookie" "$base/api/wireguard/client" "$base/api/version" >"$work/held" 2>&1 ||
  ns_fail "held list: $(cat "$work/held")"
finished=$(grep -E '^ *[0-9]+ +\+' "$work/held" | awk '{print $5 " " $7}' | paste -sd,)
[ "$finished" = "200 /api/version,200 /api/wireguard/client" ] ||
  ns_fail "streams finished as '$finished': the held one blocked the other"
stop_server

# --- TLS, ALPN h2 (the ssl::stream instantiation)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>"$work/openssl.err" || ns_fail "openssl: $(cat "$work/openssl.err")"
start_server --h2-tls "$work/cert.pem" "$work/key.pem"
base=https://127.0.0.1:8080
proto=(--http2 -k)
same_answers tls
# Chromium over the same listener: it offers "h2" and "http/1.1", and the listener accepts "h2"
# alone, so a page that loads came over HTTP/2.
profile=$(mktemp -d "$work/chromium.XXXXXX")
timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir="$profile" \
  --ignore-certificate-errors --dump-dom "$base/" >"$work/dom" 2>"$work/chromium.err" ||
  ns_fail "chromium: $(tail -5 "$work/chromium.err")"
grep -q '<title>Quorvel</title>' "$work/dom" || ns_fail "chromium did not load the page: $(head -c 300 "$work/dom")"
stop_server

echo "web HTTP/2: all checks passed"

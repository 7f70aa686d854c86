#!/usr/bin/env bash
# Automatic TLS against a real ACME authority: Debian's pebble, in a network namespace of our own,
# validates the server's certificate order by TLS-ALPN-01 on the server's own port (nonce
# rejection left on, so the badNonce retry runs). Then: HTTP/1.1 and HTTP/2 over the issued
# certificate reach the API and log in, and Chromium loads the page over h2; a restart serves the
# cached certificate without a new order; another name, or none, gets no handshake; an address as
# host gets no certificate; with the authority away a handshake fails and ordering pauses, also
# for the next handshake; the renewal timer replaces a certificate before it expires.
source "$(dirname "$0")/lib.sh"
acme_begin pebble pebble-challtestsrv openssl curl wg
port=50143
directory=https://127.0.0.1:14000/dir
password='tls password'
pebble_pid=

# Pebble's own TLS certificate, from a throwaway CA that the server is told to trust.
make_authority_tls
cat >"$work/pebble.json" <<EOF2
{"pebble": {"listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000",
  "certificate": "$work/authority.pem", "privateKey": "$work/authority.key",
  "httpPort": 5002, "tlsPort": $port, "ocspResponderURL": "", "externalAccountBindingRequired": false}}
EOF2

# Every name resolves to this namespace's loopback for pebble's validation.
pebble-challtestsrv -dns01 127.0.0.1:8053 -http01 "" -https01 "" -tlsalpn01 "" \
  -management 127.0.0.1:8055 -defaultIPv4 127.0.0.1 >"$work/dns.log" 2>&1 &
helpers=$!

# start_pebble [CONFIG]: a fresh authority (new roots, no orders) with its issuing root fetched.
start_pebble() {
  PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=30 pebble -config "${1:-$work/pebble.json}" \
    -dnsserver 127.0.0.1:8053 >"$work/authority.log" 2>&1 &
  pebble_pid=$!
  helpers="$helpers $pebble_pid"
  ns_wait_for 30 curl -sf --cacert "$work/ca.pem" https://127.0.0.1:15000/roots/0
  curl -sf --cacert "$work/ca.pem" https://127.0.0.1:15000/roots/0 >"$work/pebble-root.pem"
}
stop_pebble() {
  kill "$pebble_pid"
  wait "$pebble_pid" 2>/dev/null || true
  pebble_pid=
}
start_pebble

write_config() {
  write_test_config "$work" host="\"$1\"" port=$port auto_ssl=true password="\"$password\"" \
    log_level='"debug"' wg_private_key="\"$wg_key\"" wg_port=50142 wg_proxy_address='":50144"'
}
wg_key=$(wg genkey)

orders() { grep -c "Added order" "$work/authority.log" || true; }
# tls CURL-OPTIONS...: a request to the server under its name, trusting only pebble's root.
tls() {
  curl -sS --max-time 60 --resolve "$name:$port:127.0.0.1" --cacert "$work/pebble-root.pem" "$@"
}

write_config "$name"
start_server
grep -Eq "^⇨ https server started on (\[::\]|0\.0\.0\.0):$port$" "$work/stdout.log" || fail "no https start line"

# The first handshakes wait while one order runs; the authority validates on this same port.
clients=()
for i in 1 2 3; do
  tls --http1.1 -o "$work/version.$i" "https://$name:$port/api/version" &
  clients+=($!)
done
for pid in "${clients[@]}"; do
  wait "$pid" || fail "no answer over HTTP/1.1 while the first order ran"
done
for i in 1 2 3; do
  [ "$(cat "$work/version.$i")" = 4.4 ] || fail "version answer: $(cat "$work/version.$i")"
done
[ "$(orders)" = 1 ] || fail "expected one order, pebble saw $(orders)"
# Pebble refuses nonces at random (raised from its 5 % so that most runs see it); report the retries.
echo "badNonce answers retried: $(grep -c "nonce refused" "$work/quorvel.log" || true)"
grep -q "set VALID by completed challenge" "$work/authority.log" || fail "pebble validated no challenge"
[ "$(stat -c %a "$work/cert")" = 700 ] || fail "cert folder mode $(stat -c %a "$work/cert")"
for file in "$work"/cert/*; do
  [ "$(stat -c %a "$file")" = 600 ] || fail "$file mode $(stat -c %a "$file")"
done

# Log in over TLS and use the session.
tls --http1.1 -o /dev/null -w '%{http_code}' -c "$work/jar" -H 'Content-Type: application/json' \
  -d "{\"password\":\"$password\"}" "https://$name:$port/api/session" >"$work/status"
[ "$(cat "$work/status")" = 204 ] || fail "login: $(cat "$work/status")"
session=$(tls --http1.1 -b "$work/jar" "https://$name:$port/api/session")
[[ "$session" == *'"authenticated":true'* ]] || fail "session after login: $session"
# Requests follow one another on one TLS connection.
connects=$(tls --http1.1 -o /dev/null -o /dev/null -w '%{num_connects} ' \
  "https://$name:$port/api/version" "https://$name:$port/js/app.js")
[ "$connects" = "1 0 " ] || fail "HTTP/1.1 over TLS did not keep the connection: $connects"

# HTTP/2 is what curl negotiates by default; HTTP/1.1 stays for a client that offers only it.
[ "$(tls -o /dev/null -w '%{http_version}' "https://$name:$port/api/version")" = 2 ] ||
  fail "h2 was not negotiated"
session=$(tls --http2 -b "$work/jar" "https://$name:$port/api/session")
[[ "$session" == *'"authenticated":true'* ]] || fail "session over HTTP/2: $session"

# Chromium loads the page over h2 (where the npm packages are installed, as the browser tests need).
if (cd "$here" && node -e "import('playwright-core')" 2>/dev/null); then
  spki=$(openssl s_client -connect "127.0.0.1:$port" -servername "$name" -alpn h2 </dev/null 2>/dev/null |
    openssl x509 -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)
  loaded=$(node "$here/chromium_page.mjs" "https://$name:$port/" "$name" "$spki") ||
    fail "Chromium could not load the page"
  [ "$loaded" = "200 h2" ] || fail "Chromium loaded the page with: $loaded"
else
  echo "note: playwright-core is not installed (npm ci); Chromium not checked"
fi

# refused CURL-ARGS...: the handshake must end in the server's "unrecognized name" alert.
refused() {
  ! curl -sS -k -o /dev/null --max-time 10 "$@" 2>"$work/curl.err" || fail "handshake succeeded: $*"
  grep -q "unrecognized name" "$work/curl.err" || fail "no unrecognized_name alert: $(cat "$work/curl.err")"
}
# No certificate for another name, nor for a client that names none.
refused --resolve "other.quorvel.test:$port:127.0.0.1" "https://other.quorvel.test:$port/api/version"
refused "https://127.0.0.1:$port/api/version"

# A restart serves the cached certificate: pebble sees no second order.
stop_server
start_server
tls --http1.1 -o /dev/null "https://$name:$port/api/version" || fail "no answer after a restart"
[ "$(orders)" = 1 ] || fail "a restart ordered again: pebble saw $(orders) orders"
grep -q "using the cached certificate" "$work/quorvel.log" || fail "the cached certificate was not used"

# An address as host: every handshake fails and nothing is ordered.
stop_server
write_config 127.0.0.1
start_server
refused "https://127.0.0.1:$port/api/version"
refused --resolve "$name:$port:127.0.0.1" "https://$name:$port/api/version"
[ "$(orders)" = 1 ] || fail "an address as host led to an order"
stop_server

# With the authority away the handshake fails, the server goes on, and ordering pauses: the next
# handshake is refused without an order. Removing the order budget from the cache lifts the pause
# (what an administrator who fixed the cause would do), and once the authority is back a handshake
# orders again.
stop_pebble
rm -f "$work/cert/$name"
write_config "$name"
start_server
! tls -o /dev/null "https://$name:$port/api/version" 2>"$work/curl.err" || fail "a handshake succeeded without a certificate"
grep -q "internal error" "$work/curl.err" || fail "no internal_error alert: $(cat "$work/curl.err")"
attempts=$(grep -c "ordering a certificate" "$work/quorvel.log")
! tls -o /dev/null "https://$name:$port/api/version" 2>/dev/null || fail "a handshake succeeded during the pause"
[ "$(grep -c "ordering a certificate" "$work/quorvel.log")" = "$attempts" ] || fail "ordered again during the pause"
grep -q "ordering paused after 1 failed order in a row" "$work/quorvel.log" || fail "no pause logged"
stop_server
rm "$work/cert/acme_orders_$name"

# Renewal runs on its own, before expiry, with no handshake asking for it: certificates that live
# 30 seconds are renewed about 10 seconds before they end.
sed 's/"externalAccountBindingRequired": false/&, "certificateValidityPeriod": 30/' \
  "$work/pebble.json" >"$work/pebble-short.json"
start_pebble "$work/pebble-short.json"
start_server
serial() {
  openssl s_client -connect "127.0.0.1:$port" -servername "$name" -alpn http/1.1 </dev/null 2>/dev/null |
    openssl x509 -noout -serial
}
serves() { first=$(serial) && [ -n "$first" ]; }
ns_wait_for 30 serves
serves || fail "no certificate once the authority is back"
[ "$(orders)" = 1 ] || fail "expected one order from the short-lived authority, saw $(orders)"
renewed() { [ "$(orders)" = 2 ]; }
serves_another() { local now; now=$(serial) && [ -n "$now" ] && [ "$now" != "$first" ]; }
ns_wait_for 40 renewed
ns_wait_for 10 serves_another
echo "PASS"

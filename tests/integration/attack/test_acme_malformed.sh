#!/usr/bin/env bash
# A certificate authority whose error answers carry numbers where RFC 7807 has text ("type" and
# "detail"): the order that a TLS handshake naming the configured host starts must fail as an
# error, and the server must keep running and serving (relay, interface, further handshakes).
source "$(dirname "$0")/lib.sh"
attack_begin "$@"
command -v openssl >/dev/null || { echo "SKIP: openssl is not installed"; exit 77; }

name=vpn.attack.test
acme_port=14000
attack_certificate acme DNS:localhost,IP:127.0.0.1
"${ATTACK_PY[@]}" acme-standin --port $acme_port --cert "$WORK/acme.pem" --key "$WORK/acme.key" \
  >"$WORK/acme.log" 2>&1 &
ATTACK_PIDS+=($!)
ns_wait_for 10 grep -q listening "$WORK/acme.log"

attack_config host="\"$name\"" auto_ssl=true
attack_start QUORVEL_ACME_DIRECTORY=https://127.0.0.1:$acme_port/dir SSL_CERT_FILE="$WORK/acme.pem"

handshake() {
  timeout 60 openssl s_client -connect 127.0.0.1:$ATTACK_PORT -servername "$name" </dev/null \
    >/dev/null 2>&1 || true
}
handshake
ns_wait_for 30 grep -q '"POST /account' "$WORK/acme.log"
handshake
sleep 2
if ! kill -0 "$SERVER_PID" 2>/dev/null || [ "$(awk '{print $3}' "/proc/$SERVER_PID/stat")" = Z ]; then
  status=0
  wait "$SERVER_PID" || status=$?
  SERVER_PID=
  figure "malformed authority answer" "the server died (status $status)"
  ns_fail "the server died on the authority's answer"
fi
figure "malformed authority answer" "server still running, $(grep -c '^request' "$WORK/acme.log") requests to the authority"

status=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$ATTACK_RELAY_PORT/elsewhere")
[ "$status" = 404 ] || ns_fail "the relay answered $status"
wg show quorvel >/dev/null || ns_fail "the interface no longer answers"
timeout 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$ATTACK_PORT" || ns_fail "the web port no longer accepts"
echo PASS

#!/usr/bin/env bash
# Automatic TLS against an authority that answers wrongly (broken_authority.py): problem documents
# whose type and detail are numbers or other non-strings, an order that is not JSON, nonces that
# are not ASCII, a directory of numbers, a certificate chain cut off mid-way. Each time the order
# fails, the handshake gets an alert, and the server keeps running and answering. A failed order
# pauses ordering, and a restart does not lift the pause.
source "$(dirname "$0")/lib.sh"
acme_begin openssl curl wg python3
port=50153
directory=https://127.0.0.1:14001/dir

make_authority_tls
echo problem-numbers >"$work/scenario"
python3 "$here/broken_authority.py" "$work/authority.pem" "$work/authority.key" 14001 "$work/scenario" \
  2>"$work/authority.log" &
helpers=$!
ns_wait_for 30 curl -sf --cacert "$work/ca.pem" https://127.0.0.1:14001/dir

write_test_config "$work" host="\"$name\"" port=$port auto_ssl=true log_level='"debug"' \
  wg_port=50152 wg_proxy_address='":50154"'

# A handshake under the host's name must end in the server's internal_error alert: there is no
# certificate, and the server is there to say so.
handshake_refused() {
  ! curl -sS -o /dev/null --max-time 30 --resolve "$name:$port:127.0.0.1" --cacert "$work/ca.pem" \
    "https://$name:$port/api/version" 2>"$work/curl.err" || fail "a handshake succeeded"
  grep -q "internal error" "$work/curl.err" || fail "no internal_error alert: $(cat "$work/curl.err")"
}
orders_seen() { grep -c '"POST /order HTTP' "$work/authority.log" || true; }
failures_logged() { grep -c "failed to obtain a certificate" "$work/quorvel.log" || true; }

for scenario in problem-numbers problem-shapes order-not-json nonce-bytes directory-numbers truncated-chain; do
  echo "$scenario" >"$work/scenario"
  rm -f "$work/cert/acme_orders_$name" "$work/quorvel.log"
  start_server
  handshake_refused
  [ "$(failures_logged)" = 1 ] || fail "$scenario: expected one failed order, the log has $(failures_logged)"
  kill -0 "$server_pid" 2>/dev/null || fail "$scenario: the server died"
  # The next handshake is refused at once: ordering is paused, nothing is asked of the authority.
  handshake_refused
  [ "$(failures_logged)" = 1 ] || fail "$scenario: ordered again during the pause"
  grep -q "ordering paused after 1 failed order in a row" "$work/quorvel.log" || fail "$scenario: no pause logged"
  relay=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:50154/" || true)
  [ "$relay" != 000 ] || fail "$scenario: the relay stopped answering"
  echo "$scenario: order failed, server running"
  [ "$scenario" = truncated-chain ] || stop_server
done
grep -q "the issued certificate is unusable" "$work/quorvel.log" || fail "the cut-off chain was not reported"

# The pause outlives a restart: the authority sees no new order.
before=$(orders_seen)
stop_server
rm "$work/quorvel.log"
start_server
handshake_refused
[ "$(orders_seen)" = "$before" ] || fail "a restart ordered again during the pause"
grep -q "refused: .*ordering paused after 1 failed order" "$work/quorvel.log" ||
  fail "the pause was not explained after a restart"
stop_server
echo PASS

#!/usr/bin/env bash
# 1,000 slow readers of many-range requests for the largest file of the page: over HTTP/1.1, each
# reader on a connection of its own that never reads; over HTTP/2 (TLS with a certificate in the
# cache), streams whose window opens one byte at a time. The server's resident memory must stay
# below 100 MB.
source "$(dirname "$0")/lib.sh"
attack_begin "$@"
command -v openssl >/dev/null || { echo "SKIP: openssl is not installed"; exit 77; }

read -r size path < <(find "${QUORVEL_BUILD_DIR:?}/www" -type f -printf '%s /%P\n' | sort -n | tail -1)
readers=(--path "$path" --size "$size" --readers 1000 --limit-mb 100)

attack_config
attack_start
"${ATTACK_PY[@]}" slow-ranges --port $ATTACK_PORT --pid "$SERVER_PID" "${readers[@]}" ||
  ns_fail "slow HTTP/1.1 range readers exhausted the server"
[ "$(curl -sS --max-time 10 "$ATTACK_BASE/api/version")" = 4.4 ] ||
  ns_fail "after the readers left, /api/version did not answer"
attack_stop

name=vpn.attack.test
attack_cached_certificate "$name"
# The certificate is cached; an order would go nowhere.
attack_start QUORVEL_ACME_DIRECTORY=https://127.0.0.1:9/dir
"${ATTACK_PY[@]}" slow-ranges --port $ATTACK_PORT --pid "$SERVER_PID" --tls-name $name \
  "${readers[@]}" || ns_fail "slow HTTP/2 range readers exhausted the server"
status=$(curl -sS --max-time 10 -k -o /dev/null -w '%{http_code}' --resolve "$name:$ATTACK_PORT:127.0.0.1" \
  "https://$name:$ATTACK_PORT/api/version")
[ "$status" = 200 ] || ns_fail "after the readers left, /api/version answered $status"
echo PASS

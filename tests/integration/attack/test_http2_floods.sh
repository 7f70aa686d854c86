#!/usr/bin/env bash
# Floods of HTTP/2 frames, each on a connection of its own over TLS: requests reset as soon as
# they are sent, a header block that never ends, PING and SETTINGS frames whose answers are never
# read, and empty DATA frames. The server must end the first two connections and, for the
# others, either end them or stop reading; its memory stays below 100 MB and it keeps answering.
source "$(dirname "$0")/lib.sh"
attack_begin "$@"
command -v openssl >/dev/null || { echo "SKIP: openssl is not installed"; exit 77; }

name=vpn.attack.test
attack_cached_certificate "$name"
# The certificate is cached; an order would go nowhere.
attack_start QUORVEL_ACME_DIRECTORY=https://127.0.0.1:9/dir
"${ATTACK_PY[@]}" http2-floods --port $ATTACK_PORT --pid "$SERVER_PID" --tls-name $name ||
  ns_fail "the server did not withstand a flood of HTTP/2 frames"
attack_stop
echo PASS

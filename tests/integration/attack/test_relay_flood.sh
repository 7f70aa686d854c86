#!/usr/bin/env bash
# 2,000 connections to the relay port that never send a byte, each from an address of its own,
# while the administrator's page polls the client list once a second: every poll must be answered,
# and once the flood ends the list, the relay and the page answer as before.
source "$(dirname "$0")/lib.sh"
attack_begin "$@"

attack_config
attack_start
attack_session
attack_new_client phone >/dev/null

"${ATTACK_PY[@]}" relay-flood --web-port $ATTACK_PORT --relay-port $ATTACK_RELAY_PORT \
  --cookie "$COOKIE" --count 2000 || ns_fail "the relay flood took the server down"
kill -0 "$SERVER_PID" || ns_fail "the server died"
echo PASS

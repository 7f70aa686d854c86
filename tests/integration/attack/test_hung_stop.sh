#!/usr/bin/env bash
# SIGTERM while a client operation hangs with the interface lock held. The hang: the control
# socket's path is taken over by a listener that accepts and never answers, so the server's next
# operation connects to it (it connects by path, as wg does) and waits for an answer that never
# comes. The process must still end after SIGTERM, with every firewall rule it inserted removed.
source "$(dirname "$0")/lib.sh"
attack_begin "$@"

attack_config
attack_start
attack_session
id=$(attack_new_client phone)
rules=$(attack_rules)
[ "$rules" -gt 0 ] || ns_fail "no firewall rule after start"

"${ATTACK_PY[@]}" silent-control-socket --path /var/run/wireguard/quorvel.sock >"$WORK/silent.log" &
ATTACK_PIDS+=($!)
ns_wait_for 10 grep -q listening "$WORK/silent.log"
curl -sS --max-time 120 -o /dev/null -b "$COOKIE" -X POST \
  "$ATTACK_BASE/api/wireguard/client/$id/disable" &
ATTACK_PIDS+=($!)
ns_wait_for 10 grep -q accepted "$WORK/silent.log"
sleep 1

started=$SECONDS
kill -TERM "$SERVER_PID"
if attack_wait_exit 30; then
  figure "exit after SIGTERM during a hung operation" "within $((SECONDS - started)) s"
else
  figure "exit after SIGTERM during a hung operation" "did not exit within 30 s"
  ns_fail "the server did not end within 30 s of SIGTERM"
fi
figure "firewall rules" "$rules while running, $(attack_rules) after the stop"
[ "$(attack_rules)" = 0 ] || ns_fail "rules left after the stop: $(iptables -S; iptables -t nat -S)"
echo PASS

#!/usr/bin/env bash
# 20 restarts after kill -9, each landing while clients are being renamed (so that some kills
# interrupt a write of the client file): afterwards exactly one copy of each firewall rule, no
# temporary file beside the client file, every client kept, and a clean stop removes every rule.
source "$(dirname "$0")/lib.sh"
attack_begin "$@"

attack_config
attack_start
attack_session
ids=()
for name in phone laptop tablet; do
  ids+=("$(attack_new_client $name)")
done
rules=$(attack_rules)

# Files in conf/ beside the configuration and the client file.
strays() {
  find "$WORK/conf" -mindepth 1 ! -name config.json ! -name peers.json ! -name quorvel.lock -printf '%f\n'
}

renames() {
  local i=0
  while :; do
    curl -s --max-time 2 -o /dev/null -b "$COOKIE" -X PUT -H 'Content-Type: application/json' \
      -d "{\"name\":\"n$i\"}" "$ATTACK_BASE/api/wireguard/client/${ids[i % 3]}/name" || true
    i=$((i + 1))
  done
}

seen=$WORK/strays-seen
: >"$seen"
for round in $(seq 20); do
  writers=()
  for _ in 1 2 3 4; do
    renames &
    writers+=($!)
  done
  sleep "0.$((RANDOM % 9 + 1))"
  kill -9 "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null || true
  kill "${writers[@]}" 2>/dev/null || true
  wait "${writers[@]}" 2>/dev/null || true
  strays >>"$seen"
  attack_start
  attack_session
done

figure "after 20 kill -9 restarts" "$(attack_rules) rules (one start: $rules), \
$(strays | wc -l) temporary files ($(sort -u "$seen" | wc -l) left by the kills)"
[ "$(attack_rules)" = "$rules" ] || ns_fail "rules piled up: $(iptables -S; iptables -t nat -S)"
[ -z "$(strays)" ] || ns_fail "files left in conf/: $(strays)"
count=$(curl -sf -b "$COOKIE" "$ATTACK_BASE/api/wireguard/client" | grep -o '"id"' | wc -l)
[ "$count" = 3 ] || ns_fail "$count clients after the restarts, expected 3"

attack_stop
figure "rules after a clean stop" "$(attack_rules)"
[ "$(attack_rules)" = 0 ] || ns_fail "rules left after the stop: $(iptables -S; iptables -t nat -S)"
echo PASS

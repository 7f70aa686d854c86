#!/usr/bin/env bash
# kill -9 at many points of a large restore: two backups, each with a server key of its own and
# QUORVEL_RESTORE_CLIENTS clients (2,000 unless set), are restored in turn, and each restore is
# killed after a random part of the time a whole one takes. After every restart the files and the
# interface hold one backup whole (server key and client set), never a mixture, and nothing staged
# is left in conf/. QUORVEL_RESTORE_KILLS (12 unless set) kills.
source "$(dirname "$0")/lib.sh"
attack_begin "$@"

clients=${QUORVEL_RESTORE_CLIENTS:-2000}
kills=${QUORVEL_RESTORE_KILLS:-12}
attack_config
attack_start
attack_session
attack_new_client template >/dev/null
"${ATTACK_PY[@]}" backup-pair --port $ATTACK_PORT --cookie "$COOKIE" --clients "$clients" --out "$WORK"

restore() {
  curl -s --max-time 300 -o /dev/null -w '%{http_code}' -b "$COOKIE" -H 'Content-Type: application/json' \
    --data-binary "@$WORK/$1.json" "$ATTACK_BASE/api/restore"
}
state() { "${ATTACK_PY[@]}" restored-state --port $ATTACK_PORT --cookie "$COOKIE" "$WORK/a.json" "$WORK/b.json"; }
staged() { find "$WORK/conf" -mindepth 1 ! -name '*.json' ! -name quorvel.lock -printf '%f\n'; }

started=$(date +%s%N)
[ "$(restore a)" = 200 ] || ns_fail "the first restore failed"
whole_ms=$((($(date +%s%N) - started) / 1000000))
[ "$(state)" = a ] || ns_fail "the first restore did not leave backup a"
figure "one whole restore of $clients clients" "$whole_ms ms"

current=a
kept=0
replaced=0
restart_ms=0
for round in $(seq "$kills"); do
  target=$([ $current = a ] && echo b || echo a)
  restore $target >/dev/null &
  writer=$!
  # Anywhere from the upload to past the interface's update.
  delay_ms=$((RANDOM % (whole_ms * 13 / 10 + 1)))
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  kill -9 "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null || true
  wait "$writer" 2>/dev/null || true
  started=$(date +%s%N)
  attack_start
  restart_ms=$((restart_ms + ($(date +%s%N) - started) / 1000000))
  attack_session
  now=$(state) || ns_fail "after the kill at $delay_ms ms of round $round"
  [ -z "$(staged)" ] || ns_fail "staged files left after round $round: $(staged)"
  if [ "$now" = "$current" ]; then kept=$((kept + 1)); else replaced=$((replaced + 1)); fi
  echo "round $round: killed at $delay_ms ms restoring $target, runs with $now"
  current=$now
done
figure "after $kills kills during restores of $clients clients" \
  "old state whole $kept times, new state whole $replaced times, never a mixture"
figure "mean restart after a kill" "$((restart_ms / kills)) ms"
grep -c "a restore was interrupted" "$WORK/quorvel.log" | sed 's/^/FIGURE restores finished or undone at start: /' || true
echo PASS

#!/usr/bin/env bash
# kill -9 at many points of a large restore: two backups, each with a server key of its own and
# QUORVEL_RESTORE_CLIENTS clients (2,000 unless set), are restored in turn, and each restore is
# killed: every other time after a random part of the time a whole one takes, else within a few
# milliseconds of its files starting to be written. After every restart the files and the
# interface hold one backup whole (server key and client set), never a mixture, and nothing staged
# is left in conf/. QUORVEL_RESTORE_KILLS (6 unless set) kills.
source "$(dirname "$0")/lib.sh"
attack_begin "$@"

clients=${QUORVEL_RESTORE_CLIENTS:-2000}
kills=${QUORVEL_RESTORE_KILLS:-6}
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
  started=${EPOCHREALTIME/./}
  if [ $((round % 2)) = 1 ]; then
    # Anywhere from the upload to past the interface's update.
    until_us=$((started + RANDOM % (whole_ms * 13 / 10 + 1) * 1000))
  else
    # Within the few milliseconds the files are written: from the moment the staging folder
    # appears (up to 4 µs a client later), through the marker and the renames. Builtins only,
    # no fork to lose time in.
    while [ ! -d "$WORK/conf/replacing.new" ] && kill -0 "$writer" 2>/dev/null; do :; done
    until_us=$((${EPOCHREALTIME/./} + (RANDOM * 32768 + RANDOM) % (clients * 4 + 1)))
  fi
  while [ "${EPOCHREALTIME/./}" -lt "$until_us" ]; do :; done
  delay_ms=$(((${EPOCHREALTIME/./} - started) / 1000))
  kill -9 "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null || true
  wait "$writer" 2>/dev/null || true
  restarting=$(date +%s%N)
  attack_start
  restart_ms=$((restart_ms + ($(date +%s%N) - restarting) / 1000000))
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
figure "interrupted writes of the files, at start" \
  "$(grep -c "after its files were complete" "$WORK/quorvel.log" || true) completed, \
$(grep -c "before its files were complete" "$WORK/quorvel.log" || true) undone"
echo PASS

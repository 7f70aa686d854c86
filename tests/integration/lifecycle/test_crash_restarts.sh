#!/usr/bin/env bash
# Twenty starts of the real executable each ended by SIGKILL (no Close, as after a crash or a
# service manager's kill): every start finds its own rules of the run before and adds none, an
# administrator's rule of the same shape is never touched, unfinished copies of the client file
# are removed at start, and the one clean stop at the end takes every rule of ours away.
source "$(dirname "$0")/lifecycle_lib.sh"
ns_isolate "$@"
lifecycle_setup
trap '[ -z "$server_pid" ] || kill -9 "$server_pid" 2>/dev/null; rm -rf "$WORKDIR"' EXIT

start_server
login
[ "$(api POST /api/wireguard/client -H 'Content-Type: application/json' -d '{"name":"phone"}')" = 200 ] ||
  lifecycle_fail "client not created"
peers=$(cat "$WORKDIR/conf/peers.json")

for round in $(seq 1 20); do
  kill -9 "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  # What a kill in the middle of a rewrite leaves: a full copy of the file, private keys included.
  cp "$WORKDIR/conf/peers.json" "$WORKDIR/conf/peers.json.tmp-crash$(printf %01d $((round % 10)))"
  cp "$WORKDIR/conf/config.json" "$WORKDIR/conf/config.json.tmp-Crash$(printf %01d $((round % 10)))"
  start_server
  [ "$(our_rules)" = "5 1" ] || lifecycle_fail "start $round: rules of ours (filter nat): $(our_rules)"
  leftovers=$(find "$WORKDIR/conf" -name '*.tmp-*')
  [ -z "$leftovers" ] || lifecycle_fail "start $round left temporary copies: $leftovers"
done
echo "after 20 killed runs: rules of ours (filter nat): $(our_rules)"

[ "$(cat "$WORKDIR/conf/peers.json")" = "$peers" ] || lifecycle_fail "the client file changed"
kill -TERM "$server_pid"
wait "$server_pid" || lifecycle_fail "exit status $? after SIGTERM"
server_pid=
# Forwarding is not looked at: a run after a killed one finds it on and cannot know who turned it on.
expect_rules_as_before
echo "PASS: 20 killed runs left one set of rules and no temporary file; the stop took them all"

#!/usr/bin/env bash
# The engine's control socket when the process can open no descriptor (its soft limit lowered
# below those it holds): each connection waits in the backlog, the pause is logged, the socket stays
# open, and once descriptors free up again the same socket answers.
source "$(dirname "$0")/lifecycle_lib.sh"
ns_isolate "$@"
lifecycle_setup
trap '[ -z "$server_pid" ] || kill -9 "$server_pid" 2>/dev/null; rm -rf "$WORKDIR"' EXIT

start_server
[ -S /var/run/wireguard/quorvel.sock ] || { echo "SKIP: the kernel's WireGuard serves the interface"; exit 77; }
wg show quorvel >/dev/null || lifecycle_fail "wg show failed before the limit"

hard=$(prlimit --pid "$server_pid" --nofile --noheadings --output HARD)
prlimit --pid "$server_pid" --nofile="3:$hard"
for _ in 1 2 3; do
  ! timeout 5 wg show quorvel >/dev/null 2>&1 || lifecycle_fail "wg show answered with no descriptor to accept it on"
done
grep -qi "uapi accept paused: accept: too many open files" "$WORKDIR/quorvel.log" ||
  lifecycle_fail "the pause was not logged"
kill -0 "$server_pid" || lifecycle_fail "the server ended when accept failed"

prlimit --pid "$server_pid" --nofile="$hard:$hard"
timeout 10 wg show quorvel >/dev/null || lifecycle_fail "wg show failed once descriptors were free again"
[ "$(curl -sS --max-time 10 "$LIFECYCLE_BASE/api/version")" != "" ] || lifecycle_fail "the page no longer answers"
kill -TERM "$server_pid"
wait "$server_pid" || lifecycle_fail "exit status $? after SIGTERM"
server_pid=
expect_rules_as_before
echo "PASS: the control socket waits out a want of descriptors and answers again"

#!/usr/bin/env bash
# The user-space engine serves each control connection on a thread of its own. When no thread can
# be made (the process is at its task limit: here a pids cgroup holding it at its current count),
# the connection is hung up on and the server keeps running; once threads can be made again, the
# control socket answers as before. A start without the threads it needs fails cleanly.
source "$(dirname "$0")/lifecycle_lib.sh"
ns_isolate "$@"
pids_root=/sys/fs/cgroup/pids
[ -w "$pids_root/cgroup.procs" ] || { echo "SKIP: no writable pids cgroup hierarchy"; exit 77; }
lifecycle_setup
group=$pids_root/quorvel-test-$$
release() {
  # Back to the root group, so that the test's group can go.
  [ -z "$server_pid" ] || echo "$server_pid" >"$pids_root/cgroup.procs" 2>/dev/null || true
  [ ! -d "$group" ] || rmdir "$group" 2>/dev/null || true
}
trap 'release; [ -z "$server_pid" ] || kill -9 "$server_pid" 2>/dev/null; rm -rf "$WORKDIR"' EXIT

start_server
[ -S /var/run/wireguard/quorvel.sock ] || { echo "SKIP: the kernel's WireGuard serves the interface"; exit 77; }
wg show quorvel >/dev/null || lifecycle_fail "wg show failed before the limit"

mkdir "$group"
echo "$server_pid" >"$group/cgroup.procs"
cat "$group/pids.current" >"$group/pids.max"
for _ in 1 2 3; do
  ! timeout 10 wg show quorvel >/dev/null 2>&1 || lifecycle_fail "wg show answered without a thread to serve it"
done
# A process that has ended stays a zombie until the test's shell waits for it.
state=$(awk '{print $3}' "/proc/$server_pid/stat" 2>/dev/null || echo gone)
[ "$state" != Z ] && [ "$state" != gone ] || lifecycle_fail "the server died when it could not start a thread"
grep -q "uapi connection refused: cannot start its thread" "$WORKDIR/quorvel.log" ||
  lifecycle_fail "the refusal was not logged"

echo max >"$group/pids.max"
timeout 10 wg show quorvel >/dev/null || lifecycle_fail "wg show failed once threads could be made again"
[ "$(curl -sS --max-time 10 "$LIFECYCLE_BASE/api/version")" != "" ] || lifecycle_fail "the page no longer answers"
kill -TERM "$server_pid"
wait "$server_pid" || lifecycle_fail "exit status $? after SIGTERM"
server_pid=

# At start, every thread the server makes: the group's limit is raised one task at a time from the
# first thread of all until a start comes up. Each start short of that fails with its reason on
# standard error and status 1, after taking down what it had set up; none aborts.
running() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) && [ "$state" != Z ]
}
reasons=$WORKDIR/reasons
: >"$reasons"
up=
for tasks in $(seq 2 64); do
  echo "$tasks" >"$group/pids.max"
  (cd "$WORKDIR" && ulimit -c 0 && echo "$BASHPID" >"$group/cgroup.procs" &&
    exec ./quorvel >"$WORKDIR/stdout.log" 2>"$WORKDIR/stderr.log") &
  server_pid=$!
  deadline=$((SECONDS + 30))
  until ! running "$server_pid" || [ $SECONDS -ge $deadline ] ||
    curl -sf --max-time 2 "$LIFECYCLE_BASE/api/version" >/dev/null; do
    sleep 0.2
  done
  if running "$server_pid"; then
    curl -sf --max-time 2 "$LIFECYCLE_BASE/api/version" >/dev/null ||
      lifecycle_fail "at $tasks tasks the server neither came up nor ended within 30 s"
    up=$tasks
    kill -TERM "$server_pid"
    wait "$server_pid" || lifecycle_fail "exit status $? after SIGTERM"
    server_pid=
    break
  fi
  status=0
  wait "$server_pid" || status=$?
  server_pid=
  [ "$status" = 1 ] || lifecycle_fail "at $tasks tasks the start ended with status $status, not 1: $(cat "$WORKDIR/stderr.log")"
  grep -q . "$WORKDIR/stderr.log" || lifecycle_fail "at $tasks tasks the start failed without a line on standard error"
  [ ! -e /var/run/wireguard/quorvel.sock ] || lifecycle_fail "at $tasks tasks the control socket was left behind"
  ! ip link show quorvel >/dev/null 2>&1 || lifecycle_fail "at $tasks tasks the interface was left behind"
  expect_rules_as_before
  echo "$tasks: $(tail -1 "$WORKDIR/stderr.log")" >>"$reasons"
done
[ -n "$up" ] || lifecycle_fail "no limit up to 64 tasks let the server start"
cat "$reasons"
grep -q "failed to create wireguard: cannot start the control socket's thread" "$reasons" ||
  lifecycle_fail "no start stopped at the control socket's thread"
expect_rules_as_before
echo "PASS: a control connection without a thread is refused and the server goes on; each start short of $up tasks failed with its reason and status 1, leaving nothing behind"

#!/usr/bin/env bash
# The page restarts the server through its init system: the real executable installed as a SysV
# service, a port changed through the settings API waits for a restart, POST /api/restart has the
# init script stop the process and start a new one, which listens on the new port. Network,
# mount and PID namespaces of their own: the service's process, left behind by its init script,
# is adopted by this script (PID 1 here) as init would adopt it; /etc and /var/log are overlays.
source "$(dirname "$0")/../../lib/ns.sh"
source "$(dirname "$0")/../../lib/config.sh"
if [ "${QUORVEL_NS_ISOLATED:-}" = 1 ] && [ "${QUORVEL_PID_NS:-}" != 1 ]; then
  export QUORVEL_PID_NS=1
  exec unshare --pid --fork --mount-proc -- bash "$0" "$@"
fi
ns_isolate "$@"
source "$(dirname "$0")/service_lib.sh"
service_private_dirs /etc /var/log

dir="$SCRATCH/quorvel"
mkdir -p "$dir"
cp "${QUORVEL_BIN:?}" "$dir/quorvel"
quorvel="$dir/quorvel"
write_test_config "$dir" port=50121 password='"restart test"'

json='Content-Type: application/json'
# api PORT METHOD PATH [curl options]: the body on standard output, the status in $dir/status.
api() {
  local port=$1 method=$2 path=$3
  shift 3
  curl -sS -m 10 -o "$dir/body" -w '%{http_code}' -X "$method" -b "$dir/cookies" -c "$dir/cookies" "$@" \
    "http://127.0.0.1:$port$path" >"$dir/status"
  cat "$dir/body"
}
fail() {
  echo "--- service output"
  tail -20 /var/log/quorvel.log /var/log/quorvel.err "$dir/quorvel.log" 2>/dev/null || true
  ns_fail "$@"
}
log_in() {
  api "$1" POST /api/session -H "$json" -d '{"password":"restart test"}' >/dev/null
  [ "$(cat "$dir/status")" = 204 ] || fail "login on port $1: $(cat "$dir/status")"
}

expect_output Success "$quorvel" -s install
expect_output Success "$quorvel" -s start
old_pid=$(cat /run/quorvel.pid)
ns_wait_for 60 curl -sf http://127.0.0.1:50121/api/version
log_in 50121
api 50121 GET /api/settings | grep -q '"can_restart":true' || fail "a service cannot restart: $(cat "$dir/body")"
api 50121 PUT /api/settings -H "$json" -d '{"port":50131}' | grep -q '"restart_required":\["port"\]' ||
  fail "the new port does not wait for a restart: $(cat "$dir/body")"
curl -sf http://127.0.0.1:50131/api/version >/dev/null && fail "the new port answers before the restart"

api 50121 POST /api/restart >/dev/null
[ "$(cat "$dir/status")" = 202 ] || fail "restart: $(cat "$dir/status") $(cat "$dir/body")"
ns_wait_for 60 curl -sf http://127.0.0.1:50131/api/version
new_pid=$(cat /run/quorvel.pid)
[ "$new_pid" != "$old_pid" ] || fail "the same process still runs"
kill -0 "$old_pid" 2>/dev/null && fail "the old process $old_pid still runs"
curl -sf -m 2 http://127.0.0.1:50121/api/version >/dev/null && fail "the old port still answers"
log_in 50131
api 50131 GET /api/settings | grep -q '"restart_required":\[\]' || fail "after the restart: $(cat "$dir/body")"
expect_output Running "$quorvel" -s status

expect_output Success "$quorvel" -s stop
expect_output Success "$quorvel" -s uninstall
echo "PASS"

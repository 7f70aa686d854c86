#!/usr/bin/env bash
# The real executable as a SysV service on this host, through Debian's `service` command:
# install, start, status, stop, status, uninstall. Everything runs in private network and mount
# namespaces (no route out, so a first start discovers no public address), with /etc and
# /var/log as private overlays.
source "$(dirname "$0")/../../lib/ns.sh"
if ! "${QUORVEL_BIN:?}" -h 2>&1 | grep -q 'service control'; then
  echo "SKIP: $QUORVEL_BIN has no -s service control yet"
  exit 77
fi
ns_isolate "$@"
source "$(dirname "$0")/service_lib.sh"
service_private_dirs /etc /var/log

dir="$SCRATCH/quorvel"
mkdir -p "$dir"
cp "$QUORVEL_BIN" "$dir/quorvel"
quorvel="$dir/quorvel"

expect_output Success "$quorvel" -s install
grep -qx "cmd=\"$quorvel\"" /etc/init.d/quorvel || ns_fail "script does not run $quorvel"
expect_output Success "$quorvel" -s start
expect_output Running "$quorvel" -s status
pid=$(cat /run/quorvel.pid)
[ "$(readlink "/proc/$pid/exe")" = "$quorvel" ] || ns_fail "pid $pid is not the service"
ns_wait_for 30 test -s "$dir/conf/config.json"

expect_output Success "$quorvel" -s stop
kill -0 "$pid" 2>/dev/null && ns_fail "process $pid still runs after stop"
expect_failure "exit status 1" "$quorvel" -s status
expect_output Success "$quorvel" -s uninstall
[ -e /etc/init.d/quorvel ] && ns_fail "script still there"
echo "PASS"

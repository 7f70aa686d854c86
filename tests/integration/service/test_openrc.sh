#!/usr/bin/env bash
# OpenRC end to end with Debian's own OpenRC: its files are unpacked from the Debian packages
# into private overlays (installing the packages would make the host itself look like an
# OpenRC host and conflicts with sysv-rc). Detection then picks OpenRC, and the executable
# installs its script, registers it with rc-update, and is started under supervise-daemon,
# reported by openrc-run and rc-service, restarted, stopped and removed.
set -euo pipefail
debs="${QUORVEL_BUILD_DIR:?}/openrc-debs"
if [ "${QUORVEL_NS_ISOLATED:-}" != 1 ] && ! ls "$debs"/openrc_*.deb >/dev/null 2>&1; then
  mkdir -p "$debs"
  (cd "$debs" && apt-get download openrc librc1 libeinfo1 2>&1) || { echo "FAIL: cannot download OpenRC"; exit 1; }
fi
source "$(dirname "$0")/../../lib/ns.sh"
ns_isolate "$@"
source "$(dirname "$0")/service_lib.sh"
service_private_dirs /etc /var/log /usr/lib /usr/sbin /usr/bin

unpacked="$SCRATCH/openrc"
for deb in "$debs"/*.deb; do dpkg -x "$deb" "$unpacked"; done
cp -a "$unpacked/lib/rc" /usr/lib/rc
cp -a "$unpacked"/lib/x86_64-linux-gnu/* /usr/lib/x86_64-linux-gnu/
cp -a "$unpacked"/sbin/* /usr/sbin/
cp -a "$unpacked"/bin/* /usr/bin/
cp -a "$unpacked"/etc/* /etc/
# What OpenRC's own boot would have set up.
mkdir -p /run/openrc/{started,starting,stopping,inactive,wasinactive,failed,hotplugged,daemons,options,exclusive,scheduled,tmp}
touch /run/openrc/softlevel /etc/insserv.conf

quorvel=$(service_driver)
expect_output Success "$quorvel" -s install
[ "$(stat -c %a /etc/init.d/quorvel)" = 755 ] || ns_fail "script mode is not 755"
rc-update show 2>/dev/null | grep -q '^ *quorvel |' || ns_fail "rc-update does not list quorvel"

status=0
openrc-run /etc/init.d/quorvel status >/dev/null 2>&1 || status=$?
[ "$status" = 3 ] || ns_fail "openrc-run status of the stopped service exits $status, not 3"
expect_output Stopped "$quorvel" -s status

expect_output Success "$quorvel" -s start
expect_output Running "$quorvel" -s status
openrc-run /etc/init.d/quorvel status >/dev/null 2>&1 || ns_fail "openrc-run does not report it started"
ns_wait_for 10 grep -q "started Quorvel Service on linux-openrc" /var/log/quorvel.log
pgrep -f "^$quorvel" >/dev/null || ns_fail "the service process does not run"

expect_output Success "$quorvel" -s restart
expect_output Running "$quorvel" -s status
expect_output Success "$quorvel" -s stop
expect_output Stopped "$quorvel" -s status
pgrep -f "^$quorvel" >/dev/null && ns_fail "the service process still runs"
[ "$(grep -c '^stopped' /var/log/quorvel.log)" = 2 ] || ns_fail "Stop did not run twice: $(cat /var/log/quorvel.log)"

expect_output Success "$quorvel" -s uninstall
[ -e /etc/init.d/quorvel ] && ns_fail "script still there"
rc-update show 2>/dev/null | grep -q '^ *quorvel |' && ns_fail "rc-update still lists quorvel"
echo "PASS"

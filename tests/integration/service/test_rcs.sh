#!/usr/bin/env bash
# rcS end to end: the executable installs its script and the one link in /etc/rc.d, and the
# script itself starts, reports, restarts and stops the real process.
source "$(dirname "$0")/../../lib/ns.sh"
ns_isolate "$@"
source "$(dirname "$0")/service_lib.sh"
service_private_dirs /etc /var/log
mkdir -p /etc/rc.d
export QUORVEL_TEST_SYSTEM=linux-rcs

quorvel=$(service_driver)

expect_output Success "$quorvel" -s install
[ -x /etc/init.d/quorvel ] || ns_fail "no executable script"
grep -qx "name=quorvel" /etc/init.d/quorvel || ns_fail "script does not name itself"
[ "$(readlink /etc/rc.d/S50quorvel)" = /etc/init.d/quorvel ] || ns_fail "no link in /etc/rc.d"

service_cycle "$quorvel" linux-rcs

expect_output Success "$quorvel" -s uninstall
[ -e /etc/init.d/quorvel ] && ns_fail "script still there"
[ -L /etc/rc.d/S50quorvel ] && ns_fail "link still there"
echo "PASS"

#!/usr/bin/env bash
# SysV end to end on this host: detection picks SysV, the executable installs its script,
# Debian's `service` starts it, and status, restart, stop and uninstall work on the real process.
# /etc and /var/log are private overlays, /run a private tmpfs: the host is untouched.
source "$(dirname "$0")/../../lib/ns.sh"
ns_isolate "$@"
source "$(dirname "$0")/service_lib.sh"
service_private_dirs /etc /var/log

quorvel=$(service_driver)

expect_output Success "$quorvel" -s install
[ -x /etc/init.d/quorvel ] || ns_fail "no executable script"
grep -qx "cmd=\"$quorvel\"" /etc/init.d/quorvel || ns_fail "script does not run $quorvel"
[ "$(readlink /etc/rc2.d/S50quorvel)" = /etc/init.d/quorvel ] || ns_fail "no runlevel 2 link"
[ "$(readlink /etc/rc0.d/K02quorvel)" = /etc/init.d/quorvel ] || ns_fail "no runlevel 0 link"
expect_failure "Failed to install Quorvel Service: Init already exists: /etc/init.d/quorvel" "$quorvel" -s install

service_cycle "$quorvel" unix-systemv

expect_failure "Failed to Start Quorvel Service: Unknown action Start" "$quorvel" -s Start
expect_output Success "$quorvel" -s uninstall
[ -e /etc/init.d/quorvel ] && ns_fail "script still there"
expect_failure "Failed to uninstall Quorvel Service" "$quorvel" -s uninstall
echo "PASS"

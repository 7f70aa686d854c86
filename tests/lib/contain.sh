#!/usr/bin/env bash
# contain.sh COMMAND...: runs COMMAND in a PID namespace of its own and ends every process it
# started when it ends, whichever way: success, failure, a signal to this script (SIGTERM, SIGINT,
# SIGHUP) or SIGKILL, as ctest's time-out sends. Daemons are caught too (wireguard-go forks itself
# into the background unless told otherwise), which no process group or parent-child walk would.
# The exit status is COMMAND's. Inside, QUORVEL_CONTAINED=1, and a nested call runs COMMAND as is.
#
# How every path ends everything: when PID 1 of a namespace ends, the kernel kills all the rest
# and PID 1's parent (unshare) learns of it only after they are gone; unshare's --kill-child ends
# PID 1 when unshare ends, and setpriv's --pdeathsig ends unshare when this script ends. unshare
# holds SIGTERM and SIGINT back, so this script takes them and ends PID 1 itself.
if [ "${QUORVEL_CONTAINED:-}" = 1 ]; then
  exec "$@"
fi
export QUORVEL_CONTAINED=1

contained=
end_contained() {
  if [ -n "$contained" ]; then
    pkill -KILL -P "$contained" || kill -KILL "$contained" 2>/dev/null
    wait "$contained"
  fi
  exit "$1"
}
trap 'end_contained 143' TERM
trap 'end_contained 130' INT
trap 'end_contained 129' HUP

# Job control keeps SIGINT and SIGQUIT at their defaults for the command: a shell without it has
# its background jobs ignore them. PID 1 is a shell that only waits, and COMMAND its child: a
# process whose parent is PID 1 would take itself for a service started by init, and PID 1 drops
# the signals it has no handler for.
set -m
# shellcheck disable=SC2016  # expanded by the inner shell
setpriv --pdeathsig KILL -- unshare --pid --mount --propagation private --fork --kill-child --mount-proc \
  -- bash -c 'set -m; "$@" & set +m; wait $!' quorvel-test-init "$@" &
contained=$!
set +m
wait "$contained"

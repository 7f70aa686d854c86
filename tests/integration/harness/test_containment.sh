#!/usr/bin/env bash
# tests/lib/contain.sh, which every integration test runs under: a daemon that left its parent's
# session (as wireguard-go does) ends with the contained command on each way it can end, and
# the command's exit status comes through.
source "$(dirname "$0")/../../lib/ns.sh"
contain=$(cd "$(dirname "$0")/../../lib" && pwd)/contain.sh
marker=quorvel-containment-daemon-$$
log=$(mktemp /tmp/quorvel-containment.XXXXXX)
trap 'rm -f "$log"' EXIT

# contained ENDING: the command starts the daemon, then exits with status N ("exitN") or waits
# until this shell sends it the signal ("SIGNAME"). Sets status to contain.sh's exit status. A
# fresh contain.sh, not the one this test runs under; its output goes to a file, so that a daemon
# left alive holds no pipe of this test open.
contained() {
  local ending=$1
  # shellcheck disable=SC2016  # expanded by the contained shell
  local command=("$contain" bash -c '(setsid bash -c "exec -a $1 sleep 3600" &); [ "$2" = hang ] || exit "$2"; sleep 3600' \
    contained "$marker")
  if [ "${ending#exit}" != "$ending" ]; then
    env -u QUORVEL_CONTAINED "${command[@]}" "${ending#exit}" >"$log" 2>&1 || status=$?
  else
    # With job control the background job keeps SIGINT: a shell without it ignores SIGINT there.
    set -m
    env -u QUORVEL_CONTAINED "${command[@]}" hang >"$log" 2>&1 &
    local runner=$!
    set +m
    ns_wait_for 30 pgrep -f "^$marker"
    kill -"${ending#SIG}" "$runner"
    wait "$runner" || status=$?
  fi
}

daemon_gone() { ! pgrep -f "^$marker" >/dev/null; }

while read -r ending want; do
  status=0
  contained "$ending" </dev/null
  [ "$status" = "$want" ] || ns_fail "$ending: exit status $status, want $want: $(cat "$log")"
  # SIGKILL leaves the kernel to end the namespace after contain.sh is gone.
  ns_wait_for 30 daemon_gone
  echo "ok: $ending"
done <<'EOF'
exit0 0
exit77 77
SIGTERM 143
SIGINT 130
SIGKILL 137
EOF
echo PASS

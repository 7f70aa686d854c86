# Sourced by integration tests. Isolation for anything that touches the network stack or /run:
#
#   source "$(dirname "$0")/../../lib/ns.sh"
#   ns_isolate "$@"        # re-runs the calling script inside fresh network and mount namespaces
#
# Inside, /run, /var/run/wireguard and /tmp-like scratch space are private tmpfs mounts, loopback
# is up, and `ip netns add` creates further namespaces that vanish with the test.
# Helpers: ns_workdir (WORKDIR: a private temp folder holding a copy of the executable), ns_fail,
# ns_wait_for.

set -euo pipefail

ns_isolate() {
  if [ "${QUORVEL_NS_ISOLATED:-}" != 1 ]; then
    export QUORVEL_NS_ISOLATED=1
    exec unshare --net --mount --propagation private --fork -- bash "$0" "$@"
  fi
  mount -t tmpfs tmpfs /run
  mkdir -p /run/netns /run/wireguard
  # /var/run is a link to /run on Debian; make sure the control-socket folder is private either way.
  if [ ! -L /var/run ]; then
    mkdir -p /var/run/wireguard
    mount -t tmpfs tmpfs /var/run/wireguard
  fi
  ip link set lo up
}

ns_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# ns_wait_for SECONDS COMMAND...: polls COMMAND until it succeeds, fails the test on time-out.
ns_wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || ns_fail "timed out waiting for: $*"
    sleep 0.1
  done
}

# ns_workdir: sets WORKDIR to a fresh folder holding a copy of the executable, removed when the
# test ends. Call it directly, not in $(...): the clean-up belongs to the test's own shell.
ns_workdir() {
  WORKDIR=$(mktemp -d /tmp/quorvel-test.XXXXXX)
  cp "${QUORVEL_BIN:?QUORVEL_BIN is not set}" "$WORKDIR/quorvel"
  # shellcheck disable=SC2064
  trap "rm -rf '$WORKDIR'" EXIT
}

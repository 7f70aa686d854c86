# Sourced by integration tests. Isolation for anything that touches the network stack or /run:
#
#   source "$(dirname "$0")/../../lib/ns.sh"
#   ns_isolate "$@"        # re-runs the calling script inside fresh network and mount namespaces
#
# Inside, /run, /var/run/wireguard and /tmp-like scratch space are private tmpfs mounts, loopback
# is up, and `ip netns add` creates further namespaces that vanish with the test. Every process the
# test starts, daemons included, ends with it (tests/lib/contain.sh), also when it is killed.
# Helpers: ns_workdir (WORKDIR: a private temp folder holding a copy of the executable), ns_fail,
# ns_wait_for, ns_wireguard_go.

set -euo pipefail

ns_isolate() {
  if [ "${QUORVEL_NS_ISOLATED:-}" != 1 ]; then
    export QUORVEL_NS_ISOLATED=1
    exec "$(dirname "${BASH_SOURCE[0]}")/contain.sh" \
      unshare --net --mount --propagation private --fork -- bash "$0" "$@"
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

# ns_start_waiting SECONDS PATTERN FILE COMMAND...: runs COMMAND in the background with its output
# in FILE and waits until FILE has a line matching PATTERN; NS_STARTED_PID is the job. FILE is
# emptied here, before the job starts, so that an earlier job's line cannot answer for this one.
ns_start_waiting() {
  local limit=$1 pattern=$2 file=$3
  shift 3
  : >"$file"
  "$@" >>"$file" 2>&1 &
  NS_STARTED_PID=$!
  ns_wait_for "$limit" grep -q "$pattern" "$file"
}

# ns_wireguard_go NETNS IFACE LOG: Debian's wireguard-go as the device IFACE in the namespace NETNS,
# output in LOG, once its control socket is up. NS_WIREGUARD_GO_PID is the process itself, for a
# trap to stop: it stays in the foreground, and it is started here rather than through a function
# such as in_client, whose background job would be a subshell that dies alone.
ns_wireguard_go() {
  WG_PROCESS_FOREGROUND=1 ip netns exec "$1" wireguard-go "$2" >"$3" 2>&1 &
  NS_WIREGUARD_GO_PID=$!
  ns_wait_for 10 test -S "/var/run/wireguard/$2.sock"
}

# ns_workdir: sets WORKDIR to a fresh folder holding a copy of the executable, removed when the
# test ends. Call it directly, not in $(...): the clean-up belongs to the test's own shell.
ns_workdir() {
  WORKDIR=$(mktemp -d /tmp/quorvel-test.XXXXXX)
  cp "${QUORVEL_BIN:?QUORVEL_BIN is not set}" "$WORKDIR/quorvel"
  # shellcheck disable=SC2064
  trap "rm -rf '$WORKDIR'" EXIT
}

# ns_client_host: a host "client" (a namespace) at 10.100.0.2/24, joined to this one at
# 10.100.0.1 on the device cli0. in_client runs a command there.
ns_client_host() {
  ip netns add client
  ip link add cli0 type veth peer name eth0 netns client
  ip addr add 10.100.0.1/24 dev cli0 && ip link set cli0 up
  in_client ip addr add 10.100.0.2/24 dev eth0 && in_client ip link set eth0 up && in_client ip link set lo up
}
in_client() { ip netns exec client "$@"; }

# ns_branch_site: ns_client_host, with a LAN behind the client, which routes for it: the host
# "lan" at 192.168.50.2/24, reached only through the client. in_lan runs a command there.
ns_branch_site() {
  ns_client_host
  ip netns add lan
  in_client ip link add lan0 type veth peer name eth0 netns lan
  in_client ip addr add 192.168.50.1/24 dev lan0 && in_client ip link set lan0 up
  in_client sysctl -qw net.ipv4.ip_forward=1
  in_lan ip addr add 192.168.50.2/24 dev eth0 && in_lan ip link set eth0 up && in_lan ip link set lo up
  in_lan ip route add default via 192.168.50.1
}
in_lan() { ip netns exec lan "$@"; }

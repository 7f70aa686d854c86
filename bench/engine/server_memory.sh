#!/usr/bin/env bash
# Resident memory of the whole server (the real executable, user-space engine) in a namespace:
# idle after start-up with no clients, while one wireguard-go client pushes TCP through the
# tunnel, and again after the traffic has stopped for a while. With a baseline executable the
# two are measured alternately in one run.
#
#   QUORVEL_BIN=build/quorvel QUORVEL_BUILD_DIR=build [QUORVEL_BASELINE_BIN=old/quorvel] \
#     bash bench/engine/server_memory.sh [ROUNDS]
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"

if [ "${1:-}" = --one ]; then
  # One server in fresh namespaces: prints "<idle KiB> <anon KiB> <busy KiB> <after idle KiB>".
  source "$HERE/../../tests/lib/ns.sh"
  ns_isolate "$@"
  QUORVEL_BIN=$2
  source "$HERE/../../tests/integration/relay/relay_session.sh"
  RELAY_SESSION_DIR=$(mktemp -d /tmp/quorvel-memory.XXXXXX)
  trap 'relay_session_down' EXIT
  umask 077
  relay_session_hosts
  relay_session_server error
  rss() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$SERVER_PID/status"; }
  sleep 5
  idle=$(rss VmRSS) anon=$(rss RssAnon)
  relay_session_new_client
  ip netns exec client wireguard-go -f wgc > /dev/null 2>&1 &
  RELAY_SESSION_PIDS+=($!)
  ns_wait_for 10 test -S /var/run/wireguard/wgc.sock
  ip netns exec client wg setconf wgc "$RELAY_SESSION_DIR/client.wg"
  ip netns exec client wg set wgc peer "$(wg pubkey <<< "$RELAY_SERVER_KEY")" endpoint "$RELAY_DIRECT_ENDPOINT"
  ip -n client addr add 198.18.0.2/15 dev wgc
  ip -n client link set wgc mtu 1420 up
  iperf3 -s -B 198.18.0.1 -D -I "$RELAY_SESSION_DIR/iperf3.pid" > /dev/null
  ns_wait_for 10 ip netns exec client ping -c 1 -W 1 198.18.0.1
  ip netns exec client iperf3 -c 198.18.0.1 -t 5 > /dev/null
  ip netns exec client iperf3 -c 198.18.0.1 -t 3 -R > /dev/null
  busy=$(rss VmRSS)
  sleep 5
  echo "$idle $anon $busy $(rss VmRSS)"
  kill "$(cat "$RELAY_SESSION_DIR/iperf3.pid")" 2>/dev/null || true
  exit 0
fi

[ "$(id -u)" = 0 ] || { echo "run as root (namespaces)" >&2; exit 1; }
ROUNDS=${1:-2}
bins=("${QUORVEL_BIN:?QUORVEL_BIN is not set}")
[ -z "${QUORVEL_BASELINE_BIN:-}" ] || bins+=("$QUORVEL_BASELINE_BIN")
printf '%-40s %10s %10s %10s %12s\n' executable "idle KiB" "anon KiB" "busy KiB" "idle again"
for round in $(seq "$ROUNDS"); do
  for bin in "${bins[@]}"; do
    read -r idle anon busy after < <(bash "$0" --one "$(realpath "$bin")")
    printf '%-40s %10s %10s %10s %12s\n' "$bin" "$idle" "$anon" "$busy" "$after"
  done
done

#!/usr/bin/env bash
# The administration page in headless Chromium against the real web server, in a network
# namespace of its own; the browser steps are in server-scenario.mjs.
#
# With an executable that serves the page, the whole system runs: a wireguard-go peer in a second
# namespace connects with the configuration file the page downloaded, and the page must show its
# live traffic. An executable that does not serve the page yet leaves the web server's own test
# driver (tests/integration/http), which runs the same server over in-memory clients: every screen
# and dialog is driven, without a peer.
source "$(dirname "$0")/../../lib/ns.sh"
source "$(dirname "$0")/../../lib/config.sh"

driver=${QUORVEL_BUILD_DIR:?QUORVEL_BUILD_DIR is not set}/tests/integration/http/web_test_server
if grep -q "server started on" "${QUORVEL_BIN:?QUORVEL_BIN is not set}"; then
  target=executable
elif [ -x "$driver" ]; then
  target=driver
else
  echo "SKIP: neither the executable nor a test driver serves the page"
  exit 77
fi

ns_isolate "$@"

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/quorvel-www-test.XXXXXX)
password='correct horse battery staple'
port=50121
server_pid=
peer_pid=

cleanup() {
  [ -z "$peer_pid" ] || kill "$peer_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; } || true
  rm -rf "$work"
}
trap cleanup EXIT

write_config() {
  local lang=$1
  write_test_config "$work" host='"10.77.0.1"' port=$port password="\"$password\"" lang="\"$lang\"" \
    wg_device='"veth0"' wg_address6='"fd42:77::1/64"'
}

start_server() {
  if [ $target = executable ]; then
    (cd "$work" && exec ./quorvel >>"$work/stdout.log" 2>&1) &
  else
    "$driver" "$work/conf/config.json" >>"$work/stdout.log" 2>&1 &
  fi
  server_pid=$!
  ns_wait_for 60 curl -sf "http://127.0.0.1:$port/api/version"
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

scenario() {
  local status=0
  node "$here/server-scenario.mjs" "$1" || status=$?
  [ -f "$work/peer.pid" ] && peer_pid=$(cat "$work/peer.pid")
  if [ $status -ne 0 ]; then
    echo "--- server output"
    cat "$work/stdout.log" || true
    exit $status
  fi
}

export QUORVEL_URL="http://127.0.0.1:$port/"
export QUORVEL_PASSWORD_FOR_TEST=$password
export QUORVEL_WORK_DIR=$work

if [ $target = executable ]; then
  cp "$QUORVEL_BIN" "$work/quorvel"
  # The server's side of a link to the peer's namespace: the peer reaches the WireGuard port at
  # 10.77.0.1, which is the host written into client documents.
  ip netns add peer
  ip link add veth0 type veth peer name veth1
  ip link set veth1 netns peer
  ip addr add 10.77.0.1/24 dev veth0
  ip link set veth0 up
  ip netns exec peer ip addr add 10.77.0.2/24 dev veth1
  ip netns exec peer ip link set veth1 up
  ip netns exec peer ip link set lo up
  export QUORVEL_PEER_NETNS=peer
  # The scenario starts wireguard-go once it has the configuration file, and leaves its process
  # id here so that the trap can stop it whatever happens.
  export QUORVEL_PEER_PID_FILE=$work/peer.pid
fi

echo "driving the page against the $target"
write_config en
start_server
scenario main

# The language comes from the configuration, read at start.
stop_server
sed -i 's/"lang": "en"/"lang": "de"/' "$work/conf/config.json"
start_server
scenario german

if [ $target = executable ]; then
  # An empty host and a relay that cannot listen: warnings on standard error and in the page.
  stop_server
  sed -i 's/"host": "10.77.0.1"/"host": ""/' "$work/conf/config.json"
  python3 -c 'import socket, time
s = socket.socket(); s.bind(("0.0.0.0", 50122)); s.listen(); print("held", flush=True); time.sleep(3600)' \
    >"$work/holder.out" &
  relay_holder=$!
  ns_wait_for 10 grep -q held "$work/holder.out"
  : >"$work/stdout.log"
  start_server
  grep -qF "host is empty in $work/conf/config.json" "$work/stdout.log" || { cat "$work/stdout.log"; exit 1; }
  scenario warnings
  kill $relay_holder
fi
echo "PASS ($target)"

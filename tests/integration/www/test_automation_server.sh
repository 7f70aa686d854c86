#!/usr/bin/env bash
# The administration panel, one-time links and two-factor login in headless Chromium against the
# real executable, in a network namespace of its own; the browser steps are in
# automation-server-scenario.mjs.
source "$(dirname "$0")/../../lib/ns.sh"
source "$(dirname "$0")/../../lib/config.sh"

if ! grep -q "/api/totp/enroll" "${QUORVEL_BIN:?QUORVEL_BIN is not set}"; then
  echo "SKIP: this executable has no API tokens, links or two-factor login"
  exit 77
fi

ns_isolate "$@"

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/quorvel-automation-test.XXXXXX)
password='correct horse battery staple'
port=50131
server_pid=

cleanup() {
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; } || true
  rm -rf "$work"
}
trap cleanup EXIT

cp "$QUORVEL_BIN" "$work/quorvel"
write_test_config "$work" port=$port password="\"$password\"" wg_port=50130 wg_proxy_address='":50132"'
(cd "$work" && exec ./quorvel >>"$work/stdout.log" 2>&1) &
server_pid=$!
ns_wait_for 60 curl -sf "http://127.0.0.1:$port/api/version"

status=0
QUORVEL_URL="http://127.0.0.1:$port/" QUORVEL_PASSWORD_FOR_TEST=$password QUORVEL_WORK_DIR=$work \
  node "$here/automation-server-scenario.mjs" || status=$?
if [ $status -ne 0 ]; then
  echo "--- server output"
  cat "$work/stdout.log" || true
  exit $status
fi
echo PASS

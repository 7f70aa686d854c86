# Sourced by the lifecycle tests: the real executable in a program directory of its own, inside the
# test's namespaces, with an administrator's rule of the same shape as one of ours beside them.

source "$(dirname "$0")/../../lib/ns.sh"
source "$(dirname "$0")/../../lib/config.sh"

LIFECYCLE_PORT=50121
LIFECYCLE_BASE=http://127.0.0.1:$LIFECYCLE_PORT
LIFECYCLE_PASSWORD=test
server_pid=

lifecycle_setup() {
  ns_workdir
  write_test_config "$WORKDIR" port=$LIFECYCLE_PORT password="\"$LIFECYCLE_PASSWORD\""
  echo 0 >/proc/sys/net/ipv4/ip_forward
  # Not ours although it looks like one of ours: it must outlive every start and stop.
  iptables -I INPUT 1 -p tcp --dport $LIFECYCLE_PORT -j ACCEPT
  FILTER_BEFORE=$(iptables -S)
  NAT_BEFORE=$(iptables -t nat -S)
}

start_server() {
  (cd "$WORKDIR" && exec ./quorvel >>"$WORKDIR/stdout.log" 2>&1) &
  server_pid=$!
  ns_wait_for 60 curl -sf "$LIFECYCLE_BASE/api/version"
}

# The rules of ours in place: "filter nat" counts.
our_rules() {
  echo "$(iptables -S | grep -c -- '--comment quorvel') $(iptables -t nat -S | grep -c -- '--comment quorvel')"
}

expect_rules_as_before() {
  [ "$(iptables -S)" = "$FILTER_BEFORE" ] || lifecycle_fail "filter rules differ: $(iptables -S)"
  [ "$(iptables -t nat -S)" = "$NAT_BEFORE" ] || lifecycle_fail "nat rules differ: $(iptables -t nat -S)"
}

lifecycle_fail() {
  echo "--- server output"
  cat "$WORKDIR/stdout.log" 2>/dev/null || true
  echo "--- log"
  tail -20 "$WORKDIR/quorvel.log" 2>/dev/null || true
  ns_fail "$@"
}

# api METHOD PATH [curl options]: the status code on standard output; cookies kept in the work dir.
api() {
  local method=$1 path=$2
  shift 2
  curl -sS -o "$WORKDIR/body" -b "$WORKDIR/cookies" -c "$WORKDIR/cookies" -w '%{http_code}' \
    -X "$method" "$@" "$LIFECYCLE_BASE$path"
}

login() {
  [ "$(api POST /api/session -H 'Content-Type: application/json' -d "{\"password\":\"$LIFECYCLE_PASSWORD\"}")" = 204 ] ||
    lifecycle_fail "login refused"
}

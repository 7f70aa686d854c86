# Sourced by the attack tests: the real executable in a network and mount namespace of its own,
# started with a descriptor limit of 1024 (soft and hard), so that only its own caps protect it.
#
#   source "$(dirname "$0")/lib.sh"
#   attack_begin "$@"            # namespaces, work folder, clean-up on exit
#   attack_config [KEY=JSON]...  # conf/config.json of the work folder (tests/lib/config.sh)
#   attack_start [VAR=VALUE]...  # starts the server with those environment variables
#
# Figures go to standard output as "FIGURE name: value" lines, for the closing report.

source "$(dirname "${BASH_SOURCE[0]}")/../../lib/ns.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../../lib/config.sh"

ATTACK_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Debian's interpreter, for its python3-* packages (h2), whatever else comes first on PATH.
ATTACK_PY=(/usr/bin/python3 "$ATTACK_DIR/attack.py")
ATTACK_PORT=50121
ATTACK_RELAY_PORT=50122
ATTACK_PASSWORD='attack password'
ATTACK_BASE=http://127.0.0.1:$ATTACK_PORT
ATTACK_FDS=1024
SERVER_PID=
ATTACK_PIDS=()

attack_begin() {
  ns_isolate "$@"
  WORK=$(mktemp -d /tmp/quorvel-attack.XXXXXX)
  cp "${QUORVEL_BIN:?QUORVEL_BIN is not set}" "$WORK/quorvel"
  trap 'attack_end $?' EXIT
}

attack_end() {
  local pid
  [ "$1" -eq 0 ] || attack_logs
  for pid in $SERVER_PID "${ATTACK_PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

attack_logs() {
  echo "--- server output" >&2
  tail -n 30 "$WORK/stdout.log" >&2 2>/dev/null || true
  echo "--- server log" >&2
  tail -n 30 "$WORK/quorvel.log" >&2 2>/dev/null || true
}

attack_config() {
  write_test_config "$WORK" port=$ATTACK_PORT password="\"$ATTACK_PASSWORD\"" \
    wg_proxy_address="\":$ATTACK_RELAY_PORT\"" "$@"
}

figure() {
  echo "FIGURE $1: $2"
}

# attack_start [VAR=VALUE]...: starts the server and waits for its start line; checks that the
# descriptor limit is the one the attack is about.
attack_start() {
  local started
  started=$(attack_starts)
  (cd "$WORK" && ulimit -n $ATTACK_FDS && exec env "$@" ./quorvel >>"$WORK/stdout.log" 2>&1) &
  SERVER_PID=$!
  ns_wait_for 60 attack_started_since "$started"
  local limit
  limit=$(awk '/^Max open files/ {print $4 "/" $5}' "/proc/$SERVER_PID/limits")
  [ "$limit" = "$ATTACK_FDS/$ATTACK_FDS" ] || ns_fail "descriptor limit of the server is $limit"
}

attack_starts() { cat "$WORK/stdout.log" 2>/dev/null | grep -c "server started on" || true; }
attack_started_since() { [ "$(attack_starts)" -gt "$1" ]; }

# attack_wait_exit SECONDS: waits for the server to end; true when it did within the bound.
attack_wait_exit() {
  local deadline=$((SECONDS + $1))
  while kill -0 "$SERVER_PID" 2>/dev/null; do
    # A zombie has ended; only its parent's wait is missing.
    [ "$(awk '{print $3}' "/proc/$SERVER_PID/stat" 2>/dev/null)" != Z ] || break
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
}

# attack_stop: SIGTERM, as a service manager stops it; fails the test if it does not end.
attack_stop() {
  kill -TERM "$SERVER_PID"
  attack_wait_exit 30 || ns_fail "the server did not end within 30 s of SIGTERM"
}

# Firewall rules in this namespace, both tables; the namespace starts with none.
attack_rules() {
  { iptables -S; iptables -t nat -S; } | grep -c '^-A' || true
}

# attack_login [curl options]: logs in and prints the session cookie ("connect.sid=...").
attack_login() {
  curl -sS --max-time 10 -o /dev/null -D - -H 'Content-Type: application/json' \
    -d "{\"password\":\"$ATTACK_PASSWORD\"}" "$@" "$ATTACK_BASE/api/session" |
    sed -n 's/^[Ss]et-[Cc]ookie: \(connect\.sid=[^;]*\).*/\1/p'
}

# attack_session: logs in, the cookie in COOKIE.
attack_session() {
  COOKIE=$(attack_login)
  [ -n "$COOKIE" ] || ns_fail "login failed"
}

# attack_new_client NAME: creates a client with the session of COOKIE and prints its id.
attack_new_client() {
  local answer
  answer=$(curl -sf --max-time 10 -b "$COOKIE" -H 'Content-Type: application/json' \
    -d "{\"name\":\"$1\"}" "$ATTACK_BASE/api/wireguard/client") || ns_fail "creating $1 failed"
  sed -E 's/.*"id":"([^"]+)".*/\1/' <<<"$answer"
}

# The memory of the server in kB: the current resident size and its peak.
attack_rss() { awk '/^VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }
attack_hwm() { awk '/^VmHWM/ {print $2}' "/proc/$SERVER_PID/status"; }

# attack_certificate PREFIX SUBJECT_ALT_NAME: a self-signed P-256 certificate and its key in
# $WORK/PREFIX.pem and $WORK/PREFIX.key.
attack_certificate() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 90 -subj /CN=attack \
    -addext "subjectAltName=$2" -keyout "$WORK/$1.key" -out "$WORK/$1.pem" 2>/dev/null ||
    ns_fail "cannot make a certificate for $2"
}

# attack_cached_certificate NAME: a certificate for NAME in the server's certificate cache, and a
# configuration speaking TLS as NAME; with it no order is ever needed.
attack_cached_certificate() {
  attack_certificate cached "DNS:$1"
  mkdir -m 0700 "$WORK/cert"
  cat "$WORK/cached.key" "$WORK/cached.pem" >"$WORK/cert/$1"
  chmod 0600 "$WORK/cert/$1"
  attack_config host="\"$1\"" auto_ssl=true
}

# Sourced by tests that run the real executable and talk to its API with curl (after ns.sh and
# config.sh). The executable lives in $SERVER_DIR; its port is $SERVER_PORT (default 50121).
#
#   server_start          starts it in the background (output in $SERVER_DIR/stdout.log and
#                         stderr.log), waits until the API answers; sets $SERVER_PID
#   server_stop           SIGTERM, and its exit status must be 0
#   server_login PASSWORD logs in; later api calls carry the cookie
#   api METHOD PATH [curl options...]
#                         the answer's body on standard output, its status in $SERVER_DIR/status
#   api_status            that status

SERVER_PORT=${SERVER_PORT:-50121}
SERVER_PID=
server_cookie=()

server_start() {
  (cd "$SERVER_DIR" && exec ./quorvel >"$SERVER_DIR/stdout.log" 2>"$SERVER_DIR/stderr.log") &
  SERVER_PID=$!
  local deadline=$((SECONDS + 60))
  until curl -sf "http://127.0.0.1:$SERVER_PORT/api/version" >/dev/null 2>&1; do
    kill -0 "$SERVER_PID" 2>/dev/null || ns_fail "the server ended: $(cat "$SERVER_DIR/stderr.log")"
    [ $SECONDS -lt $deadline ] || ns_fail "the server did not answer: $(cat "$SERVER_DIR/stderr.log")"
    sleep 0.1
  done
}

server_stop() {
  local status=0
  kill "$SERVER_PID"
  wait "$SERVER_PID" || status=$?
  SERVER_PID=
  [ $status = 0 ] || ns_fail "the server stopped with status $status: $(cat "$SERVER_DIR/stderr.log")"
}

# For a trap: stops a server still running, whatever its status.
server_kill() {
  [ -z "$SERVER_PID" ] || { kill "$SERVER_PID" 2>/dev/null; wait "$SERVER_PID" 2>/dev/null; } || true
}

api() {
  local method=$1 path=$2
  shift 2
  curl -sS -o "$SERVER_DIR/body" -D "$SERVER_DIR/headers" -w '%{http_code}' -X "$method" \
    "${server_cookie[@]}" "$@" "http://127.0.0.1:$SERVER_PORT$path" >"$SERVER_DIR/status"
  cat "$SERVER_DIR/body"
}

api_status() { cat "$SERVER_DIR/status"; }

server_login() {
  server_cookie=()
  api POST /api/session -H 'Content-Type: application/json' -d "{\"password\":\"$1\"}" >/dev/null
  [ "$(api_status)" = 204 ] || ns_fail "login: $(api_status)"
  local cookie
  cookie=$(grep -i '^set-cookie:' "$SERVER_DIR/headers" | head -1 | cut -d' ' -f2- | tr -d '\r')
  server_cookie=(-H "Cookie: ${cookie%%;*}")
}

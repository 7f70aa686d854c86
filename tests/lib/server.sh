# Sourced by tests that run the real executable and talk to its API with curl (after ns.sh and
# config.sh). The executable lives in $SERVER_DIR; its port is $SERVER_PORT (default 50121).
#
#   server_up PASSWORD [KEY=VALUE...]
#                         a program directory of its own ($WORKDIR, gone at exit) configured
#                         with PASSWORD and the settings given; starts the server and logs in
#   server_start          starts it in the background (output in $SERVER_DIR/stdout.log and
#                         stderr.log), waits until the API answers; sets $SERVER_PID
#   server_stop           SIGTERM, and its exit status must be 0
#   server_login PASSWORD logs in; later api calls carry the cookie
#   api METHOD PATH [curl options...]
#                         the answer's body on standard output, its status in $SERVER_DIR/status
#   api_status            that status
#   api_header NAME       a header of that answer
#   expect_status CODE WHAT
#                         fails the test, naming WHAT, unless that status is CODE
#   json_member KEY...    the member of the JSON on standard input (list elements by index)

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

server_up() {
  local password=$1
  shift
  ns_workdir
  SERVER_DIR=$WORKDIR
  trap 'server_kill; rm -rf "$WORKDIR"' EXIT
  write_test_config "$WORKDIR" password="\"$password\"" "$@"
  server_start
  server_login "$password"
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
  rm -f "$SERVER_DIR/body"  # curl writes no file for an answer without a body
  # A server that stops answering fails the test here rather than at the test's own time limit.
  curl -sS --max-time 60 -o "$SERVER_DIR/body" -D "$SERVER_DIR/headers" -w '%{http_code}' -X "$method" \
    "${server_cookie[@]}" "$@" "http://127.0.0.1:$SERVER_PORT$path" >"$SERVER_DIR/status"
  cat "$SERVER_DIR/body" 2>/dev/null || true
}

api_status() { cat "$SERVER_DIR/status"; }

api_header() { grep -i "^$1:" "$SERVER_DIR/headers" | head -1 | cut -d' ' -f2- | tr -d '\r'; }

expect_status() {
  [ "$(api_status)" = "$1" ] || ns_fail "$2: status $(api_status), want $1: $(cat "$SERVER_DIR/body" 2>/dev/null)"
}

json_member() {
  python3 -c '
import json, sys
value = json.load(sys.stdin)
for key in sys.argv[1:]:
    value = value[int(key)] if isinstance(value, list) else value[key]
print(value)' "$@"
}

server_login() {
  server_cookie=()
  api POST /api/session -H 'Content-Type: application/json' -d "{\"password\":\"$1\"}" >/dev/null
  [ "$(api_status)" = 204 ] || ns_fail "login: $(api_status)"
  local cookie
  cookie=$(api_header Set-Cookie)
  server_cookie=(-H "Cookie: ${cookie%%;*}")
}

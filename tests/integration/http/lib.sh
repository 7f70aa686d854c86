# Sourced by the tests that run the web server alone (web_test_server, over the in-memory client
# operations) in a namespace of their own, after which the test defines its own request():
#
#   source "$(dirname "$0")/lib.sh"
#   web_begin NAME "$@"         # namespaces; $work (a work folder named after NAME) with
#                               # config.json for port 8080, removed with the server at exit
#   start_server [ARGS]...      # starts the server on that configuration with ARGS after it
#                               # (options, the address-pool size), waits for its start line
#   stop_server
#   check LABEL STATUS [BODY]   # checks $status, and the body in $work/body without its final
#                               # newline; header NAME, body and check_header LABEL NAME VALUE
#                               # read the answer that request() left in $work

source "$(dirname "${BASH_SOURCE[0]}")/../../lib/ns.sh"

server=${QUORVEL_BUILD_DIR:?}/tests/integration/http/web_test_server
json='Content-Type: application/json'
server_pid=

web_begin() {
  local name=$1
  shift
  ns_isolate "$@"
  work=$(mktemp -d "/tmp/quorvel-$name.XXXXXX")
  trap web_end EXIT
  cat >"$work/config.json" <<'JSON'
{"version": 4.4, "host": "203.0.113.7", "port": 8080, "password": "s3cret", "lang": "en",
 "ui_traffic_stats": true, "ui_chart_type": 2}
JSON
}

web_end() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}

start_server() {
  ns_start_waiting 10 'server started on' "$work/server.out" "$server" "$work/config.json" "$@"
  server_pid=$NS_STARTED_PID
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

header() { grep -i "^$1:" "$work/headers" | head -1 | cut -d' ' -f2- | tr -d '\r'; }
body() { cat "$work/body"; }
check() {
  [ "$status" = "$2" ] || ns_fail "$1: status $status, expected $2 (body: $(body))"
  [ $# -lt 3 ] || [ "$(body)" = "$3" ] || ns_fail "$1: body '$(body)', expected '$3'"
}
check_header() {
  [ "$(header "$2")" = "$3" ] || ns_fail "$1: header $2 is '$(header "$2")', expected '$3'"
}

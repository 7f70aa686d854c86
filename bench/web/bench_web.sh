#!/usr/bin/env bash
# bench_web.sh [BUILD_DIR]: the web server under wrk on loopback, in a namespace of its own.
#  - a static file from the built-in tree, against nginx serving the same file from disk
#    (50 connections): requests per second, p99 latency and the ratio;
#  - GET /api/wireguard/client with 1,000 and 10,000 clients (in-memory client operations);
#  - the server's resident memory afterwards.
# Needs wrk and nginx (Debian packages) and a build with the web_test_server target.
source "$(dirname "$0")/../../tests/lib/ns.sh"
ns_isolate "$@"

build=$(cd "${1:-${QUORVEL_BUILD_DIR:-build}}" && pwd)
server=$build/tests/integration/http/web_test_server
duration=${BENCH_SECONDS:-10}
work=$(mktemp -d /tmp/quorvel-bench-web.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/config.json" <<'JSON'
{"version": 4.4, "port": 8080, "password": "s3cret", "lang": "en"}
JSON
cat >"$work/nginx.conf" <<NGINX
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  server { listen 127.0.0.1:8081; root $build/www; }
}
NGINX

# run_wrk NAME URL [wrk options]: prints "NAME: R req/s, p99 L" and leaves R in $rps.
run_wrk() {
  local name=$1 url=$2
  shift 2
  wrk -t2 -c50 -d"${duration}s" --latency "$@" "$url" >"$work/wrk.out"
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  local p99 errors
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  errors=$(grep -E 'Non-2xx|Socket errors' "$work/wrk.out" | tr -s ' ' || true)
  echo "$name: $rps req/s, p99 $p99 ${errors:+($errors)}"
}

start_server() {
  "$server" "$work/config.json" 1000000 "$1" >"$work/server.out" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  ns_wait_for 60 grep -q 'http server started on' "$work/server.out"
  cookie=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' -d '{"password":"s3cret"}' \
    http://127.0.0.1:8080/api/session | awk -F'[ ;]' 'tolower($1) == "set-cookie:" {print $2}')
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
}
rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$1/status"; }

nginx -c "$work/nginx.conf"
ns_wait_for 10 curl -sf -o /dev/null http://127.0.0.1:8081/index.html
pids+=("$(cat "$work/nginx.pid")")
file_size=$(stat -c %s "$build/www/index.html")
echo "static file: index.html, $file_size bytes; 50 connections, ${duration}s each"

start_server 1000
run_wrk "quorvel static" http://127.0.0.1:8080/
ours=$rps
run_wrk "nginx   static" http://127.0.0.1:8081/index.html
theirs=$rps
awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "static ratio quorvel/nginx: %.2f\n", a / b}'
bytes=$(curl -s -H "Cookie: $cookie" http://127.0.0.1:8080/api/wireguard/client | wc -c)
run_wrk "client list, 1000 clients ($bytes bytes)" http://127.0.0.1:8080/api/wireguard/client -H "Cookie: $cookie"
echo "server resident memory: $(rss "$server_pid")"
stop_server

start_server 10000
bytes=$(curl -s -H "Cookie: $cookie" http://127.0.0.1:8080/api/wireguard/client | wc -c)
run_wrk "client list, 10000 clients ($bytes bytes)" http://127.0.0.1:8080/api/wireguard/client -H "Cookie: $cookie"
echo "server resident memory: $(rss "$server_pid")"

#!/usr/bin/env bash
# What the page's once-a-second poll costs with 1,000 and 10,000 stored clients, on the real
# executable and a baseline executable in the same run: time per request (mean of 20, curl's
# total) and bytes on the wire (gzip, as a browser asks; the uncompressed size beside it) for the
# full client list, the status poll, and both answered 304. The status poll lists only clients with
# live state, so it is measured twice: with every client idle, and with every client given an
# endpoint (what a fleet that is all online costs).
#
#   bench/web/bench_poll.sh [QUORVEL_BIN] [BASELINE_BIN]
#
# As root; everything runs in network and mount namespaces of its own.
source "$(dirname "$0")/../../tests/lib/ns.sh"
source "$(dirname "$0")/../../tests/lib/config.sh"
ns_isolate "$@"

ours=$(realpath "${1:-${QUORVEL_BIN:-build/quorvel}}")
baseline=$(realpath "${2:-${QUORVEL_BASELINE_BIN:-/work/baseline/build/quorvel}}")
rounds=${BENCH_ROUNDS:-20}
work=$(mktemp -d /tmp/quorvel-bench-poll.XXXXXX)
server_pid=
cleanup() {
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; } || true
  rm -rf "$work"
}
trap cleanup EXIT
base=http://127.0.0.1:50121

# write_clients DIR COUNT: a client file of COUNT enabled clients with fresh keys.
write_clients() {
  python3 - "$1/conf/peers.json" "$2" <<'PY'
import base64, json, os, sys, uuid
path, count = sys.argv[1], int(sys.argv[2])
peers = []
for n in range(count):
    key = bytearray(os.urandom(32)); key[0] &= 248; key[31] = (key[31] & 127) | 64
    peers.append({"id": str(uuid.uuid4()), "name": f"client{n}",
                  "address": f"198.18.{(n + 2) // 250}.{(n + 2) % 250 + 2}",
                  "privateKey": base64.b64encode(bytes(key)).decode(), "preSharedKey": "",
                  "allowedIPs": "0.0.0.0/0, ::/0", "createdAt": "2026-01-01T00:00:00Z",
                  "updatedAt": "2026-01-01T00:00:00Z", "enabled": True})
json.dump(peers, open(path, "w"), indent=1)
PY
}

# measure NAME URL [curl options]: mean seconds and bytes of ROUNDS requests.
measure() {
  local name=$1 url=$2
  shift 2
  curl -s -o /dev/null -H "Cookie: $cookie" --compressed "$@" "$url"  # warm
  for _ in $(seq "$rounds"); do
    curl -s -o /dev/null -w '%{time_total} %{size_download} %{http_code}\n' -H "Cookie: $cookie" \
      --compressed "$@" "$url"
  done | awk -v name="$name" -v raw="$(curl -s -o /dev/null -w '%{size_download}' -H "Cookie: $cookie" "$@" "$url")" \
    '{t += $1; b += $2; code = $3} END {
    printf "  %-38s %8.1f ms  %9d bytes gzip  %9d bytes plain  (HTTP %s)\n", name, 1000 * t / NR, b / NR, raw, code;
    print 1000 * t / NR > "/dev/stderr" }' 2>"$work/last"
}

etag() {
  curl -s -D - -o /dev/null -H "Cookie: $cookie" --compressed "$1" |
    awk 'tolower($1) == "etag:" {sub(/\r$/, ""); $1 = ""; sub(/^ /, ""); print}'
}

# Every peer of the interface gets an endpoint (and no keepalive, so nothing is sent).
give_endpoints() {
  wg show quorvel peers | awk '{printf "[Peer]\nPublicKey = %s\nEndpoint = 127.0.0.2:9\nPersistentKeepalive = 0\n", $1}' \
    >"$work/endpoints.conf"
  wg addconf quorvel "$work/endpoints.conf"
}

run() {
  local bin=$1 count=$2 label=$3
  local dir="$work/$label-$count"
  mkdir -p "$dir"
  cp "$bin" "$dir/quorvel"
  write_test_config "$dir" password='"bench"' log_level='"error"'
  write_clients "$dir" "$count"
  (cd "$dir" && exec ./quorvel >"$dir/out.log" 2>&1) &
  server_pid=$!
  local started=$SECONDS
  ns_wait_for 600 curl -sf "$base/api/version"
  echo "$label, $count clients: listening after $((SECONDS - started)) s"
  cookie=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' -d '{"password":"bench"}' \
    "$base/api/session" | awk -F'[ ;]' 'tolower($1) == "set-cookie:" {print $2}')
  echo "$label, $count clients:"
  measure "full list" "$base/api/wireguard/client"
  eval "${label}_list_$count=$(cat "$work/last")"
  if curl -sf -o /dev/null -H "Cookie: $cookie" "$base/api/wireguard/client/status"; then
    measure "status poll" "$base/api/wireguard/client/status"
    eval "${label}_status_$count=$(cat "$work/last")"
    measure "status poll, unchanged (304)" "$base/api/wireguard/client/status" \
      -H "If-None-Match: $(etag "$base/api/wireguard/client/status")"
    measure "full list, unchanged (304)" "$base/api/wireguard/client" \
      -H "If-None-Match: $(etag "$base/api/wireguard/client")"
    give_endpoints
    measure "status poll, every client live" "$base/api/wireguard/client/status"
    measure "full list, every client live" "$base/api/wireguard/client"
  fi
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  rm -rf "$dir"
}

for count in ${BENCH_COUNTS:-1000 10000}; do
  run "$baseline" "$count" baseline
  run "$ours" "$count" ours
  eval 'b=$baseline_list_'$count' s=$ours_status_'$count
  awk -v b="$b" -v s="$s" -v n="$count" \
    'BEGIN {printf "ratio, %d clients: baseline full list / our status poll = %.1f\n", n, b / s}'
done

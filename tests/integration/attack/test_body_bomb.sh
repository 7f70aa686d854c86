#!/usr/bin/env bash
# 1 MiB of "[" as a login body and as a client body: refused as too large before it is read or
# parsed, whether announced by Content-Length (answered without waiting for the body) or sent
# chunked; a body within the size limit but nested deeper than any real request is refused by
# the JSON reader. The server's memory stays small and it keeps answering.
source "$(dirname "$0")/lib.sh"
attack_begin "$@"

attack_config
attack_start
attack_session
head -c 1048576 /dev/zero | tr '\0' '[' >"$WORK/nested-1MiB"
head -c 16000 /dev/zero | tr '\0' '[' >"$WORK/nested-16k"
rss_before=$(attack_rss)

# post PATH FILE [curl options]: the status of a JSON POST of FILE.
post() {
  local path=$1 file=$2
  shift 2
  curl -sS --max-time 60 -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    -b "$COOKIE" --data-binary @"$file" "$@" "$ATTACK_BASE$path" || true
}

for path in /api/session /api/wireguard/client; do
  started=$(date +%s%N)
  status=$(post "$path" "$WORK/nested-1MiB")
  figure "1 MiB nested body to $path" "status $status in $((($(date +%s%N) - started) / 1000000)) ms"
  [ "$status" = 413 ] || ns_fail "1 MiB to $path: status $status, expected 413"

  status=$(post "$path" "$WORK/nested-1MiB" -H 'Transfer-Encoding: chunked')
  [ "$status" = 413 ] || ns_fail "1 MiB chunked to $path: status $status, expected 413"

  status=$("${ATTACK_PY[@]}" announced-body --port $ATTACK_PORT --path "$path" --length 1048576 \
    --header "Cookie: $COOKIE")
  [[ "$status" == "HTTP/1.1 413 "* ]] || ns_fail "announced 1 MiB to $path: $status, expected 413"
done

status=$(post /api/session "$WORK/nested-16k")
[ "$status" = 401 ] || ns_fail "16,000 nested arrays as login: status $status, expected 401"
status=$(post /api/wireguard/client "$WORK/nested-16k")
[ "$status" = 403 ] || ns_fail "16,000 nested arrays as a client: status $status, expected 403"

figure "resident memory" "$((rss_before / 1024)) MB before, $(($(attack_rss) / 1024)) MB after, \
peak $(($(attack_hwm) / 1024)) MB"
[ "$(attack_hwm)" -lt $((100 * 1024)) ] || ns_fail "resident memory peaked at $(attack_hwm) kB"
[ "$(curl -sS --max-time 10 "$ATTACK_BASE/api/version")" = 4.4 ] || ns_fail "no answer afterwards"
echo PASS

#!/usr/bin/env bash
# 8 MiB of bare "[Peer]" lines, and 8 MiB of sections with a key that is no key, as wg-quick files
# to import: every section is a problem, yet the answer names the first 100 and counts the rest,
# and the server's memory stays small. A body over the large-body cap is refused unread.
source "$(dirname "$0")/lib.sh"
attack_begin "$@"

attack_config
attack_start
attack_session
/usr/bin/python3 - "$WORK" <<'EOF'
import sys
size = 8 * 1024 * 1024
for name, section in (("headers", "[Peer]\n"), ("bad-keys", "[Peer]\nPublicKey = not-a-key\n")):
    with open(f"{sys.argv[1]}/{name}.conf", "w") as out:
        out.write((section * (size // len(section) + 1))[:size])
with open(f"{sys.argv[1]}/too-large.conf", "w") as out:
    out.write("#" * (17 * 1024 * 1024))
EOF
rss_before=$(attack_rss)
failures=0
miss() {
  echo "MISS: $*" >&2
  failures=$((failures + 1))
}

# import FILE: the status of the import of FILE; the answer in $WORK/answer.
import() {
  curl -sS --max-time 60 -o "$WORK/answer" -w '%{http_code}' -b "$COOKIE" -H 'Content-Type: text/plain' \
    --data-binary @"$1" "$ATTACK_BASE/api/import" || true
}

for file in headers bad-keys; do
  started=$(date +%s%N)
  status=$(import "$WORK/$file.conf")
  size=$(stat -c %s "$WORK/answer")
  figure "8 MiB of $file" "status $status, answer $size bytes in $((($(date +%s%N) - started) / 1000000)) ms, \
resident memory $(($(attack_rss) / 1024)) MB, peak $(($(attack_hwm) / 1024)) MB"
  [ "$size" -lt 65536 ] || miss "the answer to 8 MiB of $file is $size bytes"
  listed=$(/usr/bin/python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); print(len(a.get("skipped",[])), a.get("skippedMore"))' \
    "$WORK/answer" 2>/dev/null || echo "unreadable answer")
  figure "8 MiB of $file: problems listed, more" "$listed"
done

status=$(import "$WORK/too-large.conf")
figure "17 MiB import" "status $status"
[ "$status" = 413 ] || miss "17 MiB import answered $status"

figure "resident memory" "$((rss_before / 1024)) MB before, $(($(attack_rss) / 1024)) MB after, \
peak $(($(attack_hwm) / 1024)) MB"
[ "$(attack_hwm)" -lt $((64 * 1024)) ] || miss "resident memory peaked at $(attack_hwm) kB"
[ "$(curl -sS --max-time 10 "$ATTACK_BASE/api/version")" = 4.4 ] || miss "no answer afterwards"
[ "$failures" = 0 ] || ns_fail "$failures attacks got through"
echo PASS

#!/usr/bin/env bash
# first_visit.sh BEFORE [AFTER]: what a browser downloads on its first visit to the administration
# page, with the server's language set to English and to German: headless Chromium with an empty
# profile opens the page served by each executable (in a namespace of its own) and sums the bytes
# of every answer as they came over the wire (gzip, headers included). Prints, per language, each
# executable's total, the bytes of the page's texts (the language files, or the script tables they
# replaced) and the ratio of after to before.
#
# BEFORE and AFTER are quorvel executables (the page is built into them); AFTER defaults to
# $QUORVEL_BIN or build/quorvel. Needs wireguard-tools (for the configuration's key), node with the
# npm packages of package.json, and /usr/bin/chromium.
source "$(dirname "$0")/../../tests/lib/ns.sh"
source "$(dirname "$0")/../../tests/lib/config.sh"
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
before=$(realpath "${1:?usage: first_visit.sh BEFORE [AFTER]}")
after=$(realpath "${2:-${QUORVEL_BIN:-$top/build/quorvel}}")
ns_isolate "$before" "$after"

port=50121
work=$(mktemp -d /tmp/quorvel-bench-visit.XXXXXX)
server_pid=
cleanup() {
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; } || true
  rm -rf "$work"
}
trap cleanup EXIT

# visit EXECUTABLE LANG: prints "TOTAL TEXTS", the bytes of one first visit.
visit() {
  local dir=$work/$2
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$1" "$dir/quorvel"
  write_test_config "$dir" port=$port lang="\"$2\""
  (cd "$dir" && exec ./quorvel >"$dir/stdout.log" 2>&1) &
  server_pid=$!
  ns_wait_for 60 curl -sf "http://127.0.0.1:$port/api/version"
  node "$here/first_visit.mjs" "http://127.0.0.1:$port/" "$2"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

printf '%-4s %-7s %10s %10s\n' lang page total texts
for lang in en de; do
  # Through files: a server started in a subshell would outlive a failure there.
  visit "$before" "$lang" >"$work/before"
  visit "$after" "$lang" >"$work/after"
  read -r before_total before_texts <"$work/before"
  read -r after_total after_texts <"$work/after"
  printf '%-4s %-7s %10d %10d\n' "$lang" before "$before_total" "$before_texts"
  printf '%-4s %-7s %10d %10d\n' "$lang" after "$after_total" "$after_texts"
  awk -v l="$lang" -v a="$after_total" -v b="$before_total" -v at="$after_texts" -v bt="$before_texts" \
    'BEGIN { printf "%-4s ratio after/before: total %.3f, texts %.3f\n", l, a / b, at / bt }'
done

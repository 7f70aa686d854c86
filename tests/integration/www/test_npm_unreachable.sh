#!/usr/bin/env bash
# A full build of the page whose npm registry never answers (its packets dropped, the way a
# firewall or a missing proxy looks) ends with a message naming the registry and status 1, instead
# of waiting for npm's own limits download after download.
source "$(dirname "$0")/../../lib/ns.sh"
command -v npm >/dev/null || { echo "SKIP: no npm"; exit 77; }
ns_isolate "$@"

source_dir=${QUORVEL_SOURCE_DIR:?QUORVEL_SOURCE_DIR is not set}
work=$(mktemp -d /tmp/quorvel-npm.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/scripts"
cp "$source_dir"/{package.json,package-lock.json,tailwind.config.js} "$work/"
cp "$source_dir/scripts/build-www.sh" "$work/scripts/"
cp -r "$source_dir/www" "$work/www"

ip route add 192.0.2.0/24 dev lo
iptables -A OUTPUT -d 192.0.2.1 -j DROP

status=0
npm_config_registry=http://192.0.2.1:4873/ npm_config_cache=$work/npm-cache \
  "$work/scripts/build-www.sh" "$work/out" full >"$work/stdout" 2>"$work/stderr" || status=$?
[ $status = 1 ] || ns_fail "exit status $status; stderr: $(cat "$work/stderr")"
grep -qF "build-www: npm could not install the page's packages from http://192.0.2.1:4873/." "$work/stderr" ||
  ns_fail "no message: $(cat "$work/stderr")"
[ ! -e "$work/node_modules/.quorvel-lock.sha256" ] || ns_fail "a failed install was stamped as done"
echo PASS

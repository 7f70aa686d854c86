#!/usr/bin/env bash
# Requests a browser could be made to send for another site, and a session cookie copied before
# logout: state-changing requests whose Origin or Sec-Fetch-Site shows another site are refused
# with 403 and change nothing, while the page's own requests still work; after a logout, every
# cookie issued before it is refused, and a new login works at once.
source "$(dirname "$0")/lib.sh"
attack_begin "$@"

attack_config
attack_start
attack_session
id=$(attack_new_client phone)

# status METHOD PATH [curl options]
status() {
  local method=$1 path=$2
  shift 2
  curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -X "$method" -b "$COOKIE" "$@" \
    "$ATTACK_BASE$path"
}
json='Content-Type: application/json'
while read -r method path header; do
  got=$(status "$method" "$path" -H "$header" -H "$json" -d '{"name":"renamed","password":"x"}')
  [ "$got" = 403 ] || ns_fail "$method $path with $header: status $got, expected 403"
done <<EOF
POST /api/wireguard/client/$id/disable Origin: http://evil.example
POST /api/wireguard/client/$id/disable Origin: http://127.0.0.1:$ATTACK_PORT.evil.example
POST /api/wireguard/client/$id/disable Origin: null
POST /api/wireguard/client/$id/disable Sec-Fetch-Site: cross-site
DELETE /api/wireguard/client/$id Origin: http://evil.example
PUT /api/wireguard/client/$id/name Sec-Fetch-Site: cross-site
POST /api/session Origin: http://evil.example
EOF
list=$(curl -sf -b "$COOKIE" "$ATTACK_BASE/api/wireguard/client")
[[ "$list" == *'"name":"phone"'*'"enabled":true'* ]] || ns_fail "a refused request changed the client: $list"
figure "cross-origin POST" "refused (403), client unchanged"

# The page's own requests go through.
got=$(status POST "/api/wireguard/client/$id/disable" -H "Origin: http://127.0.0.1:$ATTACK_PORT" \
  -H 'Sec-Fetch-Site: same-origin')
[ "$got" = 204 ] || ns_fail "a same-origin disable: status $got"

copy=$(attack_login)
got=$(status DELETE /api/session)
[ "$got" = 204 ] || ns_fail "logout: status $got"
for replayed in "$COOKIE" "$copy"; do
  got=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -b "$replayed" \
    "$ATTACK_BASE/api/wireguard/client")
  [ "$got" = 401 ] || ns_fail "a cookie issued before the logout got $got"
done
figure "cookie replayed after logout" "refused (401)"
fresh=$(attack_login)
got=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -b "$fresh" "$ATTACK_BASE/api/wireguard/client")
[ "$got" = 200 ] || ns_fail "a login right after the logout: status $got"
echo PASS

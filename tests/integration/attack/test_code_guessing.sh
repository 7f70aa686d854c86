#!/usr/bin/env bash
# Second-factor codes with a stolen session: 3,000 wrong codes to turn the factor off are
# throttled like wrong passwords (429 with Retry-After), and the right code from the same session
# still waits out the back-off. A session opened before two-factor went on, before it went off, or
# before a password change is refused (401) after it; the browser that made the change goes on
# with the fresh cookie it was given.
source "$(dirname "$0")/lib.sh"
attack_begin "$@"

attack_config
attack_start
totp=(python3 "$ATTACK_DIR/../automation/totp.py")
problems=()

# change COOKIE METHOD PATH [BODY]: STATUS, and FRESH (the cookie the answer sets, if any).
change() {
  local headers
  headers=$(curl -s --max-time 10 -D - -o "$WORK/body" -b "$1" -H 'Content-Type: application/json' \
    -X "$2" -d "${4:-}" "$ATTACK_BASE$3")
  STATUS=$(sed -n '1s/^HTTP[^ ]* \([0-9]*\).*/\1/p' <<<"$headers")
  FRESH=$(sed -n 's/^[Ss]et-[Cc]ookie: \(connect\.sid=[^;]*\).*/\1/p' <<<"$headers")
}
listed() { curl -s --max-time 10 -o /dev/null -w '%{http_code}' -b "$1" "$ATTACK_BASE/api/wireguard/client"; }
member() { python3 -c 'import json, sys; value = json.load(open(sys.argv[1]))
for key in sys.argv[2:]: value = value[int(key)] if isinstance(value, list) else value[key]
print(value)' "$WORK/body" "$@"; }
# sessions_after WHAT OLDER CHANGING: the older session refused, the changing one kept.
sessions_after() {
  local older changing
  older=$(listed "$2")
  changing=$(listed "$3")
  figure "sessions after $1" "older $older, the changing one $changing"
  [ "$older" = 401 ] || problems+=("a session from before $1 was answered $older")
  [ "$changing" = 200 ] || problems+=("the session that made $1 was answered $changing")
}

attack_session
older=$(attack_login)
change "$COOKIE" POST /api/totp/enroll
secret=$(member secret)
change "$COOKIE" POST /api/totp/confirm "{\"code\":\"$("${totp[@]}" "$secret")\"}"
[ "$STATUS" = 200 ] || ns_fail "turning two-factor on: $STATUS $(cat "$WORK/body")"
sessions_after "two-factor on" "$older" "${FRESH:-$COOKIE}"
COOKIE=${FRESH:-$COOKIE}
recovery=$(member recoveryCodes 0)

change "" POST /api/session "{\"password\":\"$ATTACK_PASSWORD\",\"code\":\"$(member recoveryCodes 1)\"}"
[ "$STATUS" = 204 ] || ns_fail "login with a recovery code: $STATUS $(cat "$WORK/body")"
older=$FRESH
out=$("${ATTACK_PY[@]}" wrong-codes --port $ATTACK_PORT --cookie "$COOKIE" --count 3000 --right "$recovery") ||
  problems+=("wrong codes were not throttled")
grep '^FIGURE' <<<"$out" || true
fresh=$(sed -n 's/^COOKIE //p' <<<"$out")
sessions_after "two-factor off" "$older" "${fresh:-$COOKIE}"
COOKIE=${fresh:-$COOKIE}

older=$(attack_login)
change "$COOKIE" PUT /api/settings/password "{\"oldPassword\":\"$ATTACK_PASSWORD\",\"newPassword\":\"a new attack password\"}"
[ "$STATUS" = 204 ] || ns_fail "changing the password: $STATUS $(cat "$WORK/body")"
sessions_after "a password change" "$older" "${FRESH:-$COOKIE}"

for problem in "${problems[@]}"; do echo "FAIL: $problem" >&2; done
[ ${#problems[@]} = 0 ] || exit 1
echo PASS

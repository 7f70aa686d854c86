#!/usr/bin/env bash
# 2,000 wrong passwords from one address: throttled with 429 and Retry-After, each failure logged
# as a warning with the address and never with the password tried; the administrator, from
# another address, still gets in with the right password after the back-off.
source "$(dirname "$0")/lib.sh"
attack_begin "$@"

attack_config
attack_start
wrong=guessed-secret-
"${ATTACK_PY[@]}" wrong-logins --port $ATTACK_PORT --count 2000 --wrong "$wrong" \
  --password "$ATTACK_PASSWORD" --other 127.0.0.2 || ns_fail "wrong logins were not throttled"

grep -q "127\.0\.0\.1" <(grep -i "level=warn" "$WORK/quorvel.log") ||
  ns_fail "no warning in the log names the address of the failed logins"
! grep -q "$wrong" "$WORK/quorvel.log" "$WORK/stdout.log" || ns_fail "a tried password reached the log"
echo PASS

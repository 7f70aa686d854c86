#!/usr/bin/env bash
# API tokens, the audit log, one-time links and the second login factor against the real
# executable, in a namespace of its own:
#  - a token drives every client route (no cookie, no Origin); tokens cannot manage tokens; a
#    revoked token gets 401; tokens are stored hashed;
#  - every change is one line of audit.log, naming the session or the token and the address;
#  - a one-time link serves its page, gives the document (QR code and file) once, then answers 410;
#  - two-factor login with codes computed by Python's hmac: enrolment, login that asks for the
#    code, a code refused the second time, a recovery code that works once.
source "$(dirname "$0")/../../lib/ns.sh"
source "$(dirname "$0")/../../lib/config.sh"
source "$(dirname "$0")/../../lib/server.sh"
ns_isolate "$@"

password=s3cret
here=$(dirname "$0")
json=(-H 'Content-Type: application/json')
server_up "$password"


# --- tokens
token=$(api POST /api/tokens "${json[@]}" -d '{"name":"ci"}' | json_member token)
expect_status 200 "create token"
[[ $token == qvt_* ]] || ns_fail "token: $token"
grep -q "$token" "$WORKDIR/conf/tokens.json" && ns_fail "the token is stored in the clear"
[ "$(stat -c %a "$WORKDIR/conf/tokens.json")" = 600 ] || ns_fail "tokens.json is not 0600"

cookie=("${server_cookie[@]}")
server_cookie=(-H "Authorization: Bearer $token" -H 'Origin: https://elsewhere.example')
id=$(api POST /api/wireguard/client "${json[@]}" -d '{"name":"alice"}' | json_member id)
expect_status 200 "create with a token"
api GET /api/wireguard/client >/dev/null && expect_status 200 "list with a token"
api GET "/api/wireguard/client/$id/configuration" >"$WORKDIR/alice.conf" && expect_status 200 "download"
grep -q '^PrivateKey = ' "$WORKDIR/alice.conf" || ns_fail "document: $(cat "$WORKDIR/alice.conf")"
api GET "/api/wireguard/client/$id/qrcode.png" >/dev/null && expect_status 200 "QR code"
api PUT "/api/wireguard/client/$id/name" "${json[@]}" -d '{"name":"alice2"}' >/dev/null && expect_status 204 "rename"
api PUT "/api/wireguard/client/$id/address" "${json[@]}" -d '{"address":"198.18.0.9"}' >/dev/null && expect_status 204 "readdress"
api POST "/api/wireguard/client/$id/disable" >/dev/null && expect_status 204 "disable"
api POST "/api/wireguard/client/$id/enable" >/dev/null && expect_status 204 "enable"
api PUT "/api/wireguard/client/$id/expiry" "${json[@]}" -d '{"expiresAt":"2099-01-01T00:00:00Z"}' >/dev/null && expect_status 204 "expiry"
api GET /api/wireguard/client | grep -q '"expiresAt":"2099-01-01T00:00:00Z","expired":false' || ns_fail "expiry not listed"
api GET /api/tokens >/dev/null && expect_status 403 "a token listing tokens"
api GET /api/audit >/dev/null && expect_status 200 "audit with a token"
public=$(sed -n 's/^PrivateKey = //p' "$WORKDIR/alice.conf" | wg pubkey)
wg show quorvel allowed-ips | grep -q "$public.*198.18.0.9/32" || ns_fail "the token's changes did not reach the interface"

server_cookie=("${cookie[@]}")
token_id=$(api GET /api/tokens | json_member 0 id)
api DELETE "/api/tokens/$token_id" >/dev/null && expect_status 204 "revoke"
server_cookie=(-H "Authorization: Bearer $token")
api GET /api/wireguard/client >/dev/null && expect_status 401 "a revoked token"
server_cookie=("${cookie[@]}")

# --- audit: one JSON line per change, who and from where
grep -c . "$WORKDIR/audit.log" >/dev/null || ns_fail "no audit.log"
grep -q '"actor":"token:ci","action":"client.create","target":"alice ('"$id"')","address":"127.0.0.1"' "$WORKDIR/audit.log" ||
  ns_fail "no create line: $(cat "$WORKDIR/audit.log")"
for action in client.rename client.readdress client.disable client.enable client.expiry token.create token.revoke; do
  grep -q "\"action\":\"$action\"" "$WORKDIR/audit.log" || ns_fail "no $action line"
done
[ "$(api GET '/api/audit?limit=1' | json_member 0 action)" = token.revoke ] || ns_fail "audit is not newest first"

# --- one-time link
api GET "/api/wireguard/client/$id/configuration" >"$WORKDIR/alice.conf"
link=$(api POST "/api/wireguard/client/$id/links" "${json[@]}" -d '{"hours":2}' | json_member url)
expect_status 200 "make a link"
server_cookie=()
page=$(api GET "$link")
expect_status 200 "link page"
[[ $page == *'src="/js/link.js"'* ]] || ns_fail "link page: $page"
[ "$(api GET "$link/info" | json_member name)" = alice2 ] || ns_fail "link info: $(cat "$SERVER_DIR/body")"
# The page's one fetch of the secret: QR code and file together.
bundle=$(api GET "$link/bundle")
expect_status 200 "link bundle"
[ "$(json_member fileName <<<"$bundle")" = alice2.conf ] || ns_fail "bundle: $bundle"
[[ $(json_member qrcode <<<"$bundle") == data:image/png\;base64,* ]] || ns_fail "bundle QR code: $bundle"
python3 -c 'import json, sys; sys.stdout.write(json.load(sys.stdin)["configuration"])' <<<"$bundle" >"$WORKDIR/link.conf"
cmp -s "$WORKDIR/link.conf" "$WORKDIR/alice.conf" || ns_fail "the link gave another document"
for path in "$link/bundle" "$link/configuration" "$link/info" "$link/qrcode.png" "$link"; do
  api GET "$path" >/dev/null && expect_status 410 "spent link $path"
done
api GET /link/nosuchlink >/dev/null && expect_status 404 "unknown link"
server_cookie=("${cookie[@]}")
grep -q '"actor":"link","action":"link.download"' "$WORKDIR/audit.log" || ns_fail "no link.download line"

# --- two-factor login, codes from Python's hmac
enrolment=$(api POST /api/totp/enroll)
expect_status 200 "enroll"
secret=$(json_member secret <<<"$enrolment")
[[ $(json_member otpauthUrl <<<"$enrolment") == "otpauth://totp/Quorvel:"*"secret=$secret"* ]] || ns_fail "otpauth URL"
wrong=$(printf '%06d' $(( (10#$(python3 "$here/totp.py" "$secret") + 500000) % 1000000 )))
api POST /api/totp/confirm "${json[@]}" -d "{\"code\":\"$wrong\"}" >/dev/null
expect_status 400 "a wrong code"
codes=$(api POST /api/totp/confirm "${json[@]}" -d "{\"code\":\"$(python3 "$here/totp.py" "$secret")\"}")
expect_status 200 "confirm"
recovery=$(json_member recoveryCodes 0 <<<"$codes")
grep -q "$secret" "$WORKDIR/conf/totp.json" || ns_fail "the secret is not kept"
grep -q "$recovery" "$WORKDIR/conf/totp.json" && ns_fail "a recovery code is stored in the clear"

login() { server_cookie=(); api POST /api/session "${json[@]}" -d "$1" >/dev/null; }
login "{\"password\":\"$password\"}"
expect_status 401 "login without a code"
[ "$(json_member totpRequired <"$SERVER_DIR/body")" = True ] || ns_fail "no totpRequired: $(cat "$SERVER_DIR/body")"
# The confirming code's step is spent; wait for the next step so that a fresh code exists.
spent=$(python3 "$here/totp.py" "$secret")
new_step() { [ "$(python3 "$here/totp.py" "$secret")" != "$spent" ]; }
ns_wait_for 35 new_step
code=$(python3 "$here/totp.py" "$secret")
login "{\"password\":\"$password\",\"code\":\"$code\"}"
expect_status 204 "login with a code"
login "{\"password\":\"$password\",\"code\":\"$code\"}"
expect_status 401 "the same code twice"
login "{\"password\":\"$password\",\"code\":\"$recovery\"}"
expect_status 204 "login with a recovery code"
login "{\"password\":\"$password\",\"code\":\"$recovery\"}"
expect_status 401 "a recovery code twice"
echo PASS

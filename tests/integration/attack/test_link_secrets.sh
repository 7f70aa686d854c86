#!/usr/bin/env bash
# A one-time link gives the client's private key out once, in whichever form is fetched first: a
# QR code fetched twice, the file after the QR code, and every route of a deleted client's link
# get the "gone" answer (410, the gone page for the link itself); the deleted client's links are
# spent in links.json.
source "$(dirname "$0")/lib.sh"
attack_begin "$@"

attack_config
attack_start
attack_session
phone=$(attack_new_client phone)
laptop=$(attack_new_client laptop)

new_link() {
  curl -sf --max-time 10 -b "$COOKIE" -X POST "$ATTACK_BASE/api/wireguard/client/$1/links" |
    sed -E 's/.*"url":"([^"]+)".*/\1/'
}
status() { curl -s --max-time 10 -o "$WORK/body" -w '%{http_code}' "$ATTACK_BASE$1"; }
problems=()

link=$(new_link "$phone")
first=$(status "$link/qrcode.png")
second=$(status "$link/qrcode.png")
figure "QR code fetched twice" "$first then $second"
[ "$first" = 200 ] && [ "$second" = 410 ] || problems+=("the QR code was given twice: $first then $second")

link=$(new_link "$phone")
qr=$(status "$link/qrcode.png")
file=$(status "$link/configuration")
figure "file after the QR code" "$qr then $file"
[ "$qr" = 200 ] && [ "$file" = 410 ] || problems+=("the file came after the QR code: $qr then $file")

link=$(new_link "$laptop")
curl -sf --max-time 10 -b "$COOKIE" -X DELETE "$ATTACK_BASE/api/wireguard/client/$laptop" ||
  ns_fail "deleting the client failed"
answers=()
for path in "$link" "$link/info" "$link/bundle" "$link/qrcode.png" "$link/configuration"; do
  answers+=("$(status "$path")")
  [ "$path" != "$link" ] || page=$(cat "$WORK/body")
done
figure "link of a deleted client" "page, info, bundle, QR code, file: ${answers[*]}"
[ "${answers[*]}" = "410 410 410 410 410" ] || problems+=("a deleted client's link answered ${answers[*]}")
[[ $page == *"link no longer valid"* ]] || problems+=("a deleted client's link shows another page than the gone page")
unspent=$(python3 -c '
import json, sys
print(sum(1 for link in json.load(open(sys.argv[1])) if link["clientId"] == sys.argv[2] and "usedAt" not in link))
' "$WORK/conf/links.json" "$laptop")
figure "unspent links of the deleted client in links.json" "$unspent"
[ "$unspent" = 0 ] || problems+=("the deleted client keeps $unspent unspent links")

for problem in "${problems[@]}"; do echo "FAIL: $problem" >&2; done
[ ${#problems[@]} = 0 ] || exit 1
echo PASS

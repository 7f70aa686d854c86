#!/bin/bash
# The real executable as a dual-stack VPN, three hosts:
#   this namespace  the server, outward interface "wan0" (192.0.2.1, 2001:db8:1::1), reached by the
#                   client over IPv6 on "cli0" (2001:db8:2::1), which is also the configured host
#   client          Debian's wireguard-go, set up from the document the API hands out
#   inet            a far host with no route back to the client pools, so that it only answers
#                   what MASQUERADE rewrote (NAT66 for IPv6)
# Checked: IPv6 pool addresses (new clients, and stored clients that had none, written once), the
# /128 on the live peer, pings to the server's IPv6 address and through it, a far host that sees
# the server's outward IPv6 address, IPv6 readdressing, and after SIGTERM no ip6tables rule left
# and IPv6 forwarding and accept_ra as they were.
# Pipelines end in "grep >/dev/null", not "grep -q": under pipefail, a grep that quits early
# can fail the pipeline with the writer's SIGPIPE.
source "$(dirname "$0")/../../lib/ns.sh"
source "$(dirname "$0")/../../lib/config.sh"
ns_isolate "$@"

work=$(mktemp -d /tmp/quorvel-dual-stack.XXXXXX)
cp "${QUORVEL_BIN:?QUORVEL_BIN is not set}" "$work/quorvel"
port=50121
base=http://127.0.0.1:$port
server_pid=
cleanup() {
  status=$?
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; } || true
  [ $status -eq 0 ] || { echo "--- log"; tail -40 "$work/quorvel.log" 2>/dev/null; }
  kill $(jobs -p) 2>/dev/null
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

# --- hosts and links (nodad: the addresses are usable at once)
ip netns add client
ip netns add inet
ip link add cli0 type veth peer name eth0 netns client
ip link add wan0 type veth peer name eth0 netns inet
ip addr add 10.100.0.1/24 dev cli0 && ip addr add 2001:db8:2::1/64 dev cli0 nodad && ip link set cli0 up
ip addr add 192.0.2.1/24 dev wan0 && ip addr add 2001:db8:1::1/64 dev wan0 nodad && ip link set wan0 up
for ns in client inet; do ip -n $ns link set lo up; done
ip -n client addr add 10.100.0.2/24 dev eth0 && ip -n client addr add 2001:db8:2::2/64 dev eth0 nodad
ip -n client link set eth0 up
ip -n inet addr add 192.0.2.2/24 dev eth0 && ip -n inet addr add 2001:db8:1::2/64 dev eth0 nodad
ip -n inet link set eth0 up

# --- the program directory: IPv6 on, and two clients stored while it was off (the second with a
# hand-edited IPv6 address outside the pool)
write_test_config "$work" host='"2001:db8:2::1"' port=$port password='"test"' log_level='"debug"' \
  wg_device='"wan0"' wg_address6='"fd42:42:42::1/64"'
old_key=$(wg genkey)
odd_key=$(wg genkey)
cat >"$work/conf/peers.json" <<EOF
[
 {"id": "old", "name": "old", "address": "198.18.0.2", "privateKey": "$old_key", "preSharedKey": "",
  "allowedIPs": "0.0.0.0/0, ::/0", "createdAt": "2024-01-01T00:00:00Z", "updatedAt": "2024-01-01T00:00:00Z", "enabled": true},
 {"id": "odd", "name": "odd", "address": "198.18.0.3", "address6": "2001:db8:99::5", "privateKey": "$odd_key",
  "preSharedKey": "", "allowedIPs": "0.0.0.0/0, ::/0", "createdAt": "2024-01-01T00:00:00Z",
  "updatedAt": "2024-01-01T00:00:00Z", "enabled": true}
]
EOF
chmod 0600 "$work/conf/peers.json"

ip6_filter_before=$(ip6tables -S)
ip6_nat_before=$(ip6tables -t nat -S)
forwarding6_before=$(cat /proc/sys/net/ipv6/conf/all/forwarding)
accept_ra_before=$(cat /proc/sys/net/ipv6/conf/wan0/accept_ra)
[ "$accept_ra_before" = 1 ] || ns_fail "a fresh veth should accept router advertisements with 1, not $accept_ra_before"

start_server() {
  (cd "$work" && exec ./quorvel >"$work/stdout.log" 2>&1) &
  server_pid=$!
  ns_wait_for 60 curl -sf "$base/api/version"
}
stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}
json='Content-Type: application/json'
api() {
  local method=$1 path=$2
  shift 2
  curl -sS -o "$work/body" -w '%{http_code}' -X "$method" -H "Cookie: $cookie" "$@" "$base$path" >"$work/status"
  cat "$work/body"
}
log_in() {
  cookie=$(curl -sS -D - -o /dev/null -H "$json" -d '{"password":"test"}' "$base/api/session" |
    sed -n 's/^Set-Cookie: \([^;]*\).*/\1/Ip')
  [ -n "$cookie" ] || ns_fail "login failed"
}

start_server
log_in

# --- start: the stored client without an IPv6 address got the first one, written to the file;
# the hand-edited one is applied as it is, with a warning
grep -q '"address6": "fd42:42:42::2"' "$work/conf/peers.json" || ns_fail "stored client got no IPv6 address: $(cat "$work/conf/peers.json")"
grep -q '"address6": "2001:db8:99::5"' "$work/conf/peers.json" || ns_fail "hand-edited IPv6 address lost"
grep -q 'level=warning.*2001:db8:99::5' "$work/quorvel.log" || ns_fail "no warning for the address outside the pool"
odd_public=$(echo "$odd_key" | wg pubkey)
wg show quorvel allowed-ips | grep >/dev/null "^$odd_public	198.18.0.3/32 2001:db8:99::5/128$" ||
  ns_fail "hand-edited client not applied: $(wg show quorvel allowed-ips)"
ip -6 addr show dev quorvel | grep >/dev/null 'inet6 fd42:42:42::1/64' || ns_fail "no IPv6 address on quorvel"
[ "$(cat /proc/sys/net/ipv6/conf/all/forwarding)" = 1 ] || ns_fail "IPv6 forwarding not on"
[ "$(cat /proc/sys/net/ipv6/conf/wan0/accept_ra)" = 2 ] || ns_fail "accept_ra not raised to 2"
ip6tables -t nat -S POSTROUTING | grep >/dev/null -- '-A POSTROUTING -s fd42:42:42::/64 -o wan0 .*-j MASQUERADE' ||
  ns_fail "no NAT66 rule: $(ip6tables -t nat -S)"
ip6tables -S INPUT | grep >/dev/null -- '-p udp -m udp --dport 50120 .*-j ACCEPT' || ns_fail "no IPv6 INPUT rule"

# --- a new client: the next IPv6 address, the document with both addresses and a bracketed host
created=$(api POST /api/wireguard/client -H "$json" -d '{"name":"phone"}')
[ "$(cat "$work/status")" = 200 ] || ns_fail "create: $created"
id=$(sed -E 's/.*"id":"([^"]+)".*/\1/' <<<"$created")
[[ "$created" == *'"address":"198.18.0.4","address6":"fd42:42:42::3"'* ]] || ns_fail "new client: $created"
api GET "/api/wireguard/client/$id/configuration" >"$work/phone.conf"
grep -qx 'Address = 198.18.0.4/15, fd42:42:42::3/64' "$work/phone.conf" || ns_fail "Address line: $(cat "$work/phone.conf")"
grep -qx 'Endpoint = \[2001:db8:2::1\]:50120' "$work/phone.conf" || ns_fail "Endpoint line: $(cat "$work/phone.conf")"
list=$(api GET /api/wireguard/client)
[[ "$list" == *'"address":"198.18.0.4","address6":"fd42:42:42::3"'* ]] || ns_fail "list: $list"
public=$(sed -n 's/^PrivateKey = //p' "$work/phone.conf" | wg pubkey)
wg show quorvel allowed-ips | grep >/dev/null "^$public	198.18.0.4/32 fd42:42:42::3/128$" ||
  ns_fail "live peer: $(wg show quorvel allowed-ips)"

# --- wireguard-go set up from the document, reaching the server over IPv6
grep -vE '^(Address|DNS|MTU) = ' "$work/phone.conf" >"$work/phone.wg"
ns_wireguard_go client wg0 "$work/wireguard-go.log"
in_client wg setconf wg0 "$work/phone.wg"
for address in $(sed -n 's/^Address = //p' "$work/phone.conf" | tr -d ,); do
  in_client ip addr add "$address" dev wg0 $([[ $address == *:* ]] && echo nodad)
done
in_client ip link set wg0 mtu 1420 up
in_client ip route add 192.0.2.0/24 dev wg0
in_client ip -6 route add 2001:db8:1::/64 dev wg0
reaches() { in_client ping -c 1 -W 1 "$1" >/dev/null 2>&1; }
ns_wait_for 20 reaches fd42:42:42::1
ns_wait_for 20 reaches 2001:db8:1::2
ns_wait_for 20 reaches 192.0.2.2
in_client wg show wg0 endpoints | grep >/dev/null '\[2001:db8:2::1\]:50120' || ns_fail "client endpoint: $(in_client wg show wg0 endpoints)"

# NAT66: the far host sees the server's outward IPv6 address
ip netns exec inet iperf3 -s -1 -B 2001:db8:1::2 >"$work/iperf-server.log" 2>&1 &
iperf_server=$!
ns_wait_for 10 sh -c "ip netns exec inet ss -ltn | grep >/dev/null '2001:db8:1::2\]:5201'"
in_client iperf3 -c 2001:db8:1::2 -n 1M >"$work/iperf-client.log" 2>&1 || ns_fail "TCP over IPv6 failed: $(cat "$work/iperf-client.log")"
wait $iperf_server
grep -q 'Accepted connection from 2001:db8:1::1' "$work/iperf-server.log" ||
  ns_fail "far host did not see the masqueraded address: $(head -3 "$work/iperf-server.log")"

# --- IPv6 readdressing: refused as the IPv4 check refuses (same status, same texts) and nothing
# changed, or applied live
api PUT "/api/wireguard/client/$id/address" -H "$json" -d '{"address":"198.18.0.2"}' >/dev/null
refused_status=$(cat "$work/status")
[ "$refused_status" = 400 ] || ns_fail "the IPv4 check answered $refused_status to another client's address"
refusals=(
  'fd42:42:42::2|is already used by client old'
  'fd42:42:42::1|is the server'"'"'s own address'
  'fd43::9|is outside the client network'
  '198.18.0.9|must be an IPv6 address'
  'nonsense|must be an IPv6 address'
)
for refusal in "${refusals[@]}"; do
  address=${refusal%%|*}
  answer=$(api PUT "/api/wireguard/client/$id/address6" -H "$json" -d "{\"address6\":\"$address\"}")
  [ "$(cat "$work/status")" = "$refused_status" ] || ns_fail "$address: $(cat "$work/status") $answer"
  [[ "$answer" == *"${refusal#*|}"* ]] || ns_fail "$address: $answer"
done
api PUT "/api/wireguard/client/nobody/address6" -H "$json" -d '{"address6":"fd42:42:42::51"}' >/dev/null
[ "$(cat "$work/status")" = 404 ] || ns_fail "unknown client: $(cat "$work/status") $(cat "$work/body")"
grep -q '"address6": "fd42:42:42::3"' "$work/conf/peers.json" || ns_fail "a refused readdress changed the file"
api PUT "/api/wireguard/client/$id/address6" -H "$json" -d '{"address6":"fd42:42:42::50"}' >/dev/null
[ "$(cat "$work/status")" = 204 ] || ns_fail "readdress: $(cat "$work/status") $(cat "$work/body")"
wg show quorvel allowed-ips | grep >/dev/null "^$public	198.18.0.4/32 fd42:42:42::50/128$" ||
  ns_fail "readdressed peer: $(wg show quorvel allowed-ips)"
in_client ip addr del fd42:42:42::3/64 dev wg0
in_client ip addr add fd42:42:42::50/64 dev wg0 nodad
in_client ip -6 route replace 2001:db8:1::/64 dev wg0
ns_wait_for 20 reaches 2001:db8:1::2

# --- SIGTERM: nothing of IPv6 left behind
stop_server
[ "$(ip6tables -S)" = "$ip6_filter_before" ] || ns_fail "ip6tables filter rules left: $(ip6tables -S)"
[ "$(ip6tables -t nat -S)" = "$ip6_nat_before" ] || ns_fail "ip6tables nat rules left: $(ip6tables -t nat -S)"
[ "$(cat /proc/sys/net/ipv6/conf/all/forwarding)" = "$forwarding6_before" ] || ns_fail "IPv6 forwarding not restored"
[ "$(cat /proc/sys/net/ipv6/conf/wan0/accept_ra)" = "$accept_ra_before" ] || ns_fail "accept_ra not restored"

# --- a second start writes the client file no more: every client has its IPv6 address
inode=$(stat -c %i "$work/conf/peers.json")
start_server
stop_server
[ "$(stat -c %i "$work/conf/peers.json")" = "$inode" ] || ns_fail "the client file was rewritten at a start with nothing to add"
echo "PASS"

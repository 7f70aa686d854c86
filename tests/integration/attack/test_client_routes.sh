#!/usr/bin/env bash
# A client's site-to-site networks against the host's own routes. Through the API of the real
# executable, a network that is the host's LAN, holds one of its addresses, is a default route or
# too broad a share of the address space, loopback or the server's own address is refused with 400
# and changes neither family's routes nor the client file; a restore carrying such a network is
# refused and changes nothing. A good network is routed through the interface, and clearing it
# takes that route alone. A network the host routes elsewhere, written into the client file, is
# left alone at the next start, and the server still starts.
source "$(dirname "$0")/lib.sh"
attack_begin "$@"

# The host: a LAN on lan0 (one end of a veth pair) with the default routes of both families
# through it, and a public address of its own with no route of the main table.
ip link add lan0 type veth peer name lanpeer && ip link set lanpeer up
ip addr add 10.77.0.1/24 dev lan0
ip addr add 203.0.113.7/32 dev lan0
ip -6 addr add 2001:db8:77::1/64 dev lan0 nodad
ip link set lan0 up
ip route add default via 10.77.0.254 dev lan0
ip -6 route add default via 2001:db8:77::fe dev lan0

attack_config wg_device='"lan0"' wg_address6='"fd00:77::1/64"'
attack_start
attack_session
id=$(attack_new_client site)

all_routes() { ip route; echo; ip -6 route; }
host_routes() { all_routes | grep -v ' dev quorvel '; }
our_routes() { ip route show dev quorvel; ip -6 route show dev quorvel; }
# routed NETWORK: whether NETWORK is routed through quorvel (grep reads all, no SIGPIPE for pipefail).
routed() { our_routes | grep "^$1 " >/dev/null; }
# set_networks TEXT: prints the status; the answer's body in $WORK/answer.
set_networks() {
  curl -sS --max-time 10 -o "$WORK/answer" -w '%{http_code}' -X PUT -b "$COOKIE" \
    -H 'Content-Type: application/json' -d "{\"networks\":\"$1\"}" \
    "$ATTACK_BASE/api/wireguard/client/$id/settings"
}
# unchanged WHAT: fails unless the routes and the client file are as they were at the start.
unchanged() {
  [ "$(all_routes)" = "$before_routes" ] || ns_fail "$1 changed the routes: $(all_routes)"
  cmp -s "$WORK/conf/peers.json" "$WORK/peers.before" || ns_fail "$1 changed the client file"
}

before_routes=$(all_routes)
before_host=$(host_routes)
cp "$WORK/conf/peers.json" "$WORK/peers.before"
while read -r network conflict; do
  got=$(set_networks "$network")
  [ "$got" = 400 ] || ns_fail "networks $network: status $got, expected 400"
  grep -qF "$conflict" "$WORK/answer" || ns_fail "networks $network: '$conflict' not in $(cat "$WORK/answer")"
  unchanged "networks $network"
done <<'EOF'
10.77.0.0/24 10.77.0.0/24 overlaps 10.77.0.0/24, routed by this host through lan0
10.0.0.0/8 overlaps 10.77.0.0/24, routed by this host through lan0
203.0.113.0/24 holds 203.0.113.7, an address of this host on lan0
2001:db8:77::/48 overlaps 2001:db8:77::/64, routed by this host through lan0
0.0.0.0/0 0.0.0.0/0 is the default route
0.0.0.0/1 0.0.0.0/1 is broader than /8
2000::/3 2000::/3 is broader than /16
127.0.0.0/8 overlaps the loopback network 127.0.0.0/8
198.18.0.1/32 overlaps the client network 198.18.0.0/15
EOF
figure "client networks taking the host's LAN, default route, broad ranges, loopback, own address" \
  "refused (400), routes and client file unchanged"

# A good network of each family: routed through the interface, and only that route goes again.
# The IPv4 one is already routed there, as an earlier run may have left it: that is no error.
ip route add 192.168.77.0/24 dev quorvel proto static scope link
got=$(set_networks "192.168.77.0/24, fd99:77::/64")
[ "$got" = 204 ] || ns_fail "a good network: status $got: $(cat "$WORK/answer")"
routed 192.168.77.0/24 || ns_fail "192.168.77.0/24 is not routed through quorvel: $(our_routes)"
routed fd99:77::/64 || ns_fail "fd99:77::/64 is not routed through quorvel: $(our_routes)"
[ "$(host_routes)" = "$before_host" ] || ns_fail "a good network changed the host's routes: $(host_routes)"
# The host routes the same network itself meanwhile, through lan0: clearing leaves that route.
ip route add 192.168.77.0/24 dev lan0 metric 50
got=$(set_networks "")
[ "$got" = 204 ] || ns_fail "clearing the networks: status $got"
[ "$(ip route show 192.168.77.0/24 | xargs)" = "192.168.77.0/24 dev lan0 scope link metric 50" ] ||
  ns_fail "clearing took the host's own route: $(ip route show 192.168.77.0/24)"
ip route del 192.168.77.0/24 dev lan0 metric 50
[ "$(all_routes)" = "$before_routes" ] || ns_fail "clearing left other routes: $(all_routes)"
figure "good network" "routed through quorvel; clearing it removes only that route"

# A restore is held to the same rules, before it writes anything.
curl -sf --max-time 10 -b "$COOKIE" "$ATTACK_BASE/api/backup" >"$WORK/backup.json" || ns_fail "backup"
cp "$WORK/conf/peers.json" "$WORK/peers.before"
cp "$WORK/conf/config.json" "$WORK/config.before"
while read -r network expected conflict; do
  /usr/bin/python3 - "$WORK/backup.json" "$network" "$WORK/restore.json" <<'PY'
import json, sys
backup = json.load(open(sys.argv[1]))
backup["clients"][0]["networks"] = sys.argv[2]
json.dump(backup, open(sys.argv[3], "w"))
PY
  got=$(curl -sS --max-time 10 -o "$WORK/answer" -w '%{http_code}' -b "$COOKIE" \
    -H 'Content-Type: application/json' --data-binary @"$WORK/restore.json" "$ATTACK_BASE/api/restore")
  [ "$got" = "$expected" ] || ns_fail "restore with $network: status $got, expected $expected: $(cat "$WORK/answer")"
  grep -qF "$conflict" "$WORK/answer" || ns_fail "restore with $network: '$conflict' not in $(cat "$WORK/answer")"
  unchanged "a restore with $network"
  cmp -s "$WORK/conf/config.json" "$WORK/config.before" || ns_fail "a restore with $network changed the settings"
done <<'EOF'
0.0.0.0/0 400 0.0.0.0/0 is the default route
10.77.0.0/24 400 overlaps 10.77.0.0/24, routed by this host through lan0
EOF
figure "restore with 0.0.0.0/0 or the host's LAN" "refused, routes and files unchanged"

# A network the host routes elsewhere, written into the file while the server is stopped: the
# server starts, routes the client's other network and leaves the host's route alone.
attack_stop
/usr/bin/python3 - "$WORK/conf/peers.json" <<'PY'
import json, sys
clients = json.load(open(sys.argv[1]))
clients[0]["networks"] = "10.77.0.0/24, 192.168.77.0/24"
json.dump(clients, open(sys.argv[1], "w"), indent=1)
PY
attack_start
ns_wait_for 10 routed 192.168.77.0/24
grep -q "the network 10.77.0.0/24 of client site is not routed" "$WORK/quorvel.log" "$WORK/stdout.log" ||
  ns_fail "no warning for the network the host routes"
[ "$(host_routes)" = "$before_host" ] || ns_fail "the start changed the host's routes: $(host_routes)"
! routed 10.77.0.0/24 || ns_fail "the host's LAN is routed through quorvel"
figure "stored network the host routes, at start" "not routed, warned, server started"
echo PASS

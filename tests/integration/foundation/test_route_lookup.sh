#!/usr/bin/env bash
# Route lookup over a real rtnetlink dump: routes set up with `ip route` in a namespace of our own.
source "$(dirname "$0")/../../lib/ns.sh"
ns_isolate "$@"

probe=${QUORVEL_BUILD_DIR:?}/tests/integration/foundation/route_probe
[ -x "$probe" ] || ns_fail "route_probe is not built"

expect() {  # expect "ANSWER" DESTINATION [SOURCE [MAC]]
  local want=$1 got
  shift
  got=$("$probe" "$@") || true
  [ "$got" = "$want" ] || ns_fail "route to $*: got '$got', want '$want'"
}

reset_routes() {
  ip route flush table main
  ip -6 route flush table main 2>/dev/null || true
  ip addr flush dev eth0
  ip addr flush dev wlan0
  ip addr add 192.0.2.10/24 dev eth0
  ip addr add 192.0.2.11/24 dev eth0
  ip addr add 198.51.100.7/24 dev wlan0
}

for dev in eth0 wlan0; do
  ip tuntap add dev "$dev" mode tap
  ip link set "$dev" up
done
reset_routes

# Nothing but the connected networks: no way to 0.0.0.0.
expect "error: no route found for 0.0.0.0" 0.0.0.0

# One default route via a gateway: its interface, gateway and the interface's first address.
ip route add default via 192.0.2.1 dev eth0 metric 100
expect "eth0 192.0.2.1 192.0.2.10" 0.0.0.0
expect "eth0 192.0.2.1 192.0.2.10" ::ffff:0.0.0.0

# A second default route with a higher metric is the one taken (the last in priority order).
ip route add default via 198.51.100.1 dev wlan0 metric 600
expect "wlan0 198.51.100.1 198.51.100.7" 0.0.0.0

# Priority order, not longest prefix; a specific route beats the defaults; the kernel's own
# connected routes carry their preferred source.
ip route add 10.0.0.0/8 dev eth0 metric 0
ip route add 10.1.0.0/16 via 198.51.100.254 dev wlan0 metric 100
expect "eth0 - 192.0.2.10" 10.1.2.3
expect "eth0 - 192.0.2.10" ::ffff:10.1.2.3
expect "wlan0 - 198.51.100.7" 198.51.100.99
expect "error: IP is not valid as IPv4 or IPv6" abcde

# Default routes without a gateway, or only as several next hops, are dropped.
reset_routes
ip route add default dev eth0 metric 10
ip route add default metric 20 nexthop via 192.0.2.1 dev eth0 nexthop via 198.51.100.1 dev wlan0
expect "error: no route found for 0.0.0.0" 0.0.0.0

# IPv6 routes answer IPv6 destinations.
ip -6 addr add 2001:db8::10/64 dev eth0 nodad
ip -6 route add 2001:db8:1::/48 via 2001:db8::1 dev eth0 metric 5
expect "eth0 2001:db8::1 2001:db8::10" 2001:db8:1::99

echo "route lookup: all cases passed"

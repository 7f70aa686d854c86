#!/bin/bash
# Routing-netlink link and address operations against the kernel, checked with iproute2.
source "$(dirname "$0")/../../lib/ns.sh"
ns_isolate "$@"

source "$(dirname "$0")/lib.sh"

# Look-up of an absent link is no error.
[ "$("$tool" link-show br-test)" = absent ] || ns_fail "absent link not reported as absent"

# Add, reject a second add, inspect.
"$tool" link-add br-test bridge
expect_error "file exists" "$tool" link-add br-test bridge
has bridge ip -d link show br-test || ns_fail "link is not a bridge"
has 'name=br-test mtu=1500 up=0 kind=bridge hw=6' "$tool" link-show br-test ||
  ns_fail "unexpected link record: $("$tool" link-show br-test)"
has ' br-test$' "$tool" link-list || ns_fail "link list lacks br-test"
has '^1 lo$' "$tool" link-list || ns_fail "link list lacks lo"

# MTU and up.
"$tool" link-mtu br-test 1420
"$tool" link-up br-test
has 'mtu 1420' ip link show br-test || ns_fail "MTU not set"
has ',UP' ip link show br-test || ns_fail "link not up"
has 'mtu=1420 up=1' "$tool" link-show br-test || ns_fail "record does not show MTU and up"
expect_error "invalid argument" "$tool" link-mtu br-test 4294967295

# Addresses of both families, listed in kernel order, deleted one by one.
"$tool" addr-add br-test 198.18.0.1/15
"$tool" addr-add br-test 10.9.0.1/24
"$tool" addr-add br-test fd00::1/64
expect_error "file exists" "$tool" addr-add br-test 198.18.0.1/15
has 'inet 198.18.0.1/15' ip -4 addr show br-test || ns_fail "IPv4 address missing"
has 'inet6 fd00::1/64' ip -6 addr show br-test || ns_fail "IPv6 address missing"
listed=$("$tool" addr-list br-test)
grep -qx '198.18.0.1/15' <<<"$listed" || ns_fail "list lacks IPv4: $listed"
grep -qx '10.9.0.1/24' <<<"$listed" || ns_fail "list lacks second IPv4: $listed"
grep -qx 'fd00::1/64' <<<"$listed" || ns_fail "list lacks IPv6: $listed"
has '^127.0.0.1/8$' "$tool" addr-list lo || ns_fail "loopback address not listed apart"
has 198.18 "$tool" addr-list lo && ns_fail "another link's address listed for lo"
while read -r address; do
  "$tool" addr-del br-test "$address"
done <<<"$listed"
[ -z "$(ip addr show br-test | grep -E 'inet6? ' | grep -v 'fe80')" ] || ns_fail "addresses left: $(ip addr show br-test)"
expect_error "cannot assign requested address" "$tool" addr-del br-test 10.9.0.1/24

# A veth pair: a link with a peer, deleted by name.
ip link add veth-a type veth peer name veth-b
has 'kind=veth' "$tool" link-show veth-a || ns_fail "veth kind not read"
"$tool" link-del veth-a
[ "$("$tool" link-show veth-b)" = absent ] || ns_fail "veth peer survived"
"$tool" link-del br-test
expect_error "no such device" "$tool" link-del br-test

# No WireGuard in this kernel (or no module loaded): kind and family fail cleanly.
if ! ip link add wgprobe type wireguard 2>/dev/null; then
  expect_error "operation not supported" "$tool" link-add wg0 wireguard
  expect_error 'generic netlink family "wireguard" not found' "$tool" family wireguard
else
  ip link del wgprobe
fi
"$tool" family nlctrl >/dev/null || ns_fail "nlctrl family not resolved"
echo PASS

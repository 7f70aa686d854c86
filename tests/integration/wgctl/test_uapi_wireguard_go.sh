#!/bin/bash
# The configuration client against Debian's wireguard-go over its control socket, checked with
# the standard wg tool both ways: what our client sets, wg reads; what wg sets, our client reads.
source "$(dirname "$0")/../../lib/ns.sh"
ns_isolate "$@"

source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_engine NAME [NETNS]: a wireguard-go device with its control socket in /var/run/wireguard.
start_engine() {
  local runner=()
  [ -n "${2:-}" ] && runner=(ip netns exec "$2")
  "${runner[@]}" wireguard-go -f "$1" >"$work/$1.log" 2>&1 &
  pids+=($!)
  ns_wait_for 10 test -S "/var/run/wireguard/$1.sock"
}

# wireguard-go lists peers in no fixed order: keep the device line first, sort the peers.
sorted_dump() {
  head -n 1 "$1"
  tail -n +2 "$1" | sort
}
# Configuration blocks of `wg showconf` (or of the expected text) in sorted order, one a line.
sorted_blocks() {
  awk -v RS= '{ gsub(/\n/, " | "); print }' | sort
}

# same_dump NAME: our client reads what `wg show NAME dump` reads.
same_dump() {
  local attempt
  for attempt in 1 2 3; do
    wg show "$1" dump >"$work/wg.raw"
    "$tool" wg-show "$1" >"$work/ours.raw"
    sorted_dump "$work/wg.raw" >"$work/wg.dump"
    sorted_dump "$work/ours.raw" >"$work/ours.dump"
    if diff -u "$work/wg.dump" "$work/ours.dump" >"$work/diff"; then return 0; fi
    sleep 0.5  # live counters may have moved between the two reads
  done
  cat "$work/diff" >&2
  ns_fail "our reading of $1 differs from wg's"
}

start_engine wgq0
key=$(wg genkey)
peer1=$(wg genkey | wg pubkey)
peer2=$(wg genkey | wg pubkey)
peer3=$(wg genkey | wg pubkey)
psk=$(wg genpsk)

# A fresh device: random port, no key, no peers.
same_dump wgq0

# Our client sets everything a device and a peer can carry; wg shows it.
"$tool" wg-set wgq0 private_key="$key" listen_port=51820 fwmark=7 \
  peer="$peer1" preshared_key="$psk" endpoint=127.0.0.1:9999 keepalive=25 \
  allowed_ip=10.0.0.2/32 allowed_ip=fd00::2/128 \
  peer="$peer2" endpoint=[::1]:7000 allowed_ip=10.0.0.3/32
cat >"$work/expected.conf" <<CONF
[Interface]
ListenPort = 51820
FwMark = 0x7
PrivateKey = $key

[Peer]
PublicKey = $peer1
PresharedKey = $psk
AllowedIPs = 10.0.0.2/32, fd00::2/128
Endpoint = 127.0.0.1:9999
PersistentKeepalive = 25

[Peer]
PublicKey = $peer2
AllowedIPs = 10.0.0.3/32
Endpoint = [::1]:7000
CONF
diff -u <(sorted_blocks <"$work/expected.conf") <(wg showconf wgq0 | sorted_blocks) ||
  ns_fail "wg shows another configuration"
same_dump wgq0
[ "$("$tool" wg-show wgq0 | sed -n 1p | cut -f2)" = "$(wg pubkey <<<"$key")" ] ||
  ns_fail "public key not derived from the private key"

# Allowed IPs add up unless replaced; keepalive 0 turns it off; preshared key all zero removes it.
"$tool" wg-set wgq0 peer="$peer2" allowed_ip=10.0.1.0/24
[ "$(wg show wgq0 allowed-ips | grep "$peer2" | cut -f2)" = "10.0.0.3/32 10.0.1.0/24" ] ||
  ns_fail "allowed IPs were not added"
"$tool" wg-set wgq0 peer="$peer1" replace_allowed_ips allowed_ip=10.0.0.9/32 keepalive=0 \
  preshared_key=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=
[ "$(wg show wgq0 allowed-ips | grep "$peer1" | cut -f2)" = "10.0.0.9/32" ] ||
  ns_fail "allowed IPs were not replaced"
[ "$(wg show wgq0 persistent-keepalive | grep "$peer1" | cut -f2)" = off ] || ns_fail "keepalive stays on"
[ "$(wg show wgq0 preshared-keys | grep "$peer1" | cut -f2)" = "(none)" ] || ns_fail "preshared key stays"

# Update-only leaves an unknown peer out; remove takes a peer away; removing an absent peer is fine.
"$tool" wg-set wgq0 peer="$peer3" update_only allowed_ip=10.0.0.4/32
has "$peer3" wg show wgq0 peers && ns_fail "update-only added a peer"
"$tool" wg-set wgq0 peer="$peer2" remove
"$tool" wg-set wgq0 peer="$peer2" remove
[ "$(wg show wgq0 peers)" = "$peer1" ] || ns_fail "peer was not removed"

# Replace peers: exactly the given list remains; device items not given stay.
"$tool" wg-set wgq0 replace_peers peer="$peer3" allowed_ip=10.0.0.4/32
[ "$(wg show wgq0 peers)" = "$peer3" ] || ns_fail "peers were not replaced"
[ "$(wg show wgq0 listen-port)" = 51820 ] || ns_fail "listen port changed"
"$tool" wg-set wgq0 fwmark=0
[ "$(wg show wgq0 fwmark)" = off ] || ns_fail "fwmark not removed"

# What wg sets, our client reads.
wg set wgq0 listen-port 51821 fwmark 0x20 peer "$peer2" allowed-ips 10.0.0.5/32,fd00::5/128 \
  persistent-keepalive 15 endpoint 127.0.0.2:5555 preshared-key <(echo "$psk")
same_dump wgq0
# (The keepalive starts a handshake at once, so the counters are not checked here.)
dump=$("$tool" wg-show wgq0)
grep -q "^$peer2	$psk	127.0.0.2:5555	10.0.0.5/32,fd00::5/128	[0-9]*	[0-9]*	[0-9]*	15$" <<<"$dump" ||
  ns_fail "peer set by wg read wrongly: $("$tool" wg-show wgq0)"

# Many peers: far beyond one message of any transport.
args=(replace_peers)
for i in $(seq 1 300); do
  args+=(peer="$(wg genkey | wg pubkey)" allowed_ip="10.1.$((i / 250)).$((i % 250 + 1))/32" allowed_ip="fd01::$i/128")
done
"$tool" wg-set wgq0 "${args[@]}"
[ "$(wg show wgq0 peers | wc -l)" = 300 ] || ns_fail "not all 300 peers arrived"
same_dump wgq0

# The engine's refusal comes back as its errno: a second device cannot take a port in use.
start_engine wgq1
expect_error "address already in use" "$tool" wg-set wgq1 listen_port=51821
# No device under that name: neither a control socket nor kernel WireGuard here.
if ! ip link add wgprobe type wireguard 2>/dev/null; then
  expect_error "no WireGuard device \"nothere\": no control socket in /var/run/wireguard and generic netlink family \"wireguard\" not found" \
    "$tool" wg-show nothere
  # A socket file left behind by an engine that is gone is passed over like a missing one.
  python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); s.bind("/var/run/wireguard/stale0.sock")'
  expect_error "no WireGuard device \"stale0\": no control socket in /var/run/wireguard and generic netlink family \"wireguard\" not found" \
    "$tool" wg-show stale0
fi
expect_error 'invalid WireGuard interface name "../etc"' "$tool" wg-show ../etc

# Live figures: a handshake and traffic between our device and a wireguard-go peer in another
# namespace, configured on both sides by our client; the handshake time and byte counts we read
# are wg's.
ip netns add far
ip link add veth-near type veth peer name veth-far netns far
ip addr add 192.168.77.1/24 dev veth-near
ip link set veth-near up
ip -n far addr add 192.168.77.2/24 dev veth-far
ip -n far link set veth-far up
ip -n far link set lo up
start_engine wgfar far
near_key=$(wg genkey)
far_key=$(wg genkey)
"$tool" wg-set wgq0 private_key="$near_key" listen_port=51830 replace_peers \
  peer="$(wg pubkey <<<"$far_key")" endpoint=192.168.77.2:51831 allowed_ip=10.9.0.2/32
ip netns exec far "$tool" wg-set wgfar private_key="$far_key" listen_port=51831 \
  peer="$(wg pubkey <<<"$near_key")" endpoint=192.168.77.1:51830 allowed_ip=10.9.0.1/32
ip addr add 10.9.0.1/24 dev wgq0
ip link set wgq0 up
ip -n far addr add 10.9.0.2/24 dev wgfar
ip -n far link set wgfar up
ping -c 3 -i 0.2 -W 5 10.9.0.2 >/dev/null || ns_fail "no traffic through the tunnel"
same_dump wgq0
dump=$("$tool" wg-show wgq0)
read -r handshake rx tx < <(sed -n 2p <<<"$dump" | cut -f5-7 | tr '\t' ' ')
[ "$handshake" -gt 0 ] && [ "$rx" -gt 0 ] && [ "$tx" -gt 0 ] ||
  ns_fail "no handshake or transfer read: $handshake $rx $tx"
echo PASS

#!/usr/bin/env bash
# The engine against Debian's wireguard-go: handshakes started from either side, ping over IPv4
# and IPv6, TCP both ways, `wg show` figures that match the traffic, a peer removed and re-added,
# and `wg showconf` / `wg setconf` round trips.
source "$(dirname "$0")/lib.sh"
ns_isolate "$@"
engine_setup_hosts
engine_start a engine wga
engine_start b wireguard-go wgb
engine_configure

echo "-- the engine starts the handshake"
[ "$(latest_handshake a wga "$PUB_B")" = 0 ] || fail "a handshake before any traffic"
ip netns exec a ping -c 3 -i 0.2 -W 2 10.9.0.2 || fail "ping from the engine"
[ "$(latest_handshake a wga "$PUB_B")" != 0 ] || fail "no handshake time on the engine"
[ "$(latest_handshake b wgb "$PUB_A")" != 0 ] || fail "no handshake time on wireguard-go"
ip netns exec b ping -c 3 -i 0.2 -W 2 10.9.0.1 || fail "ping back from wireguard-go"
ip netns exec a ping -6 -c 3 -i 0.2 -W 2 fd09::2 || fail "IPv6 ping through the tunnel"

echo "-- TCP both ways"
ip netns exec b iperf3 -s -D -1 -p 5201 >/dev/null
sleep 0.3
ip netns exec a iperf3 -c 10.9.0.2 -p 5201 -t 2 -J > "$WORK/up.json" || fail "iperf3 engine to wireguard-go"
ip netns exec b iperf3 -s -D -1 -p 5202 >/dev/null
sleep 0.3
ip netns exec a iperf3 -c 10.9.0.2 -p 5202 -t 2 -R -J > "$WORK/down.json" || fail "iperf3 wireguard-go to engine"
for direction in up down; do
  bytes=$(python3 -c "import json,sys; print(int(json.load(open(sys.argv[1]))['end']['sum_received']['bytes']))" "$WORK/$direction.json")
  echo "$direction: $bytes bytes received"
  [ "$bytes" -gt 1000000 ] || fail "TCP $direction moved only $bytes bytes"
done

echo "-- wg show figures match the traffic"
sleep 0.5
read -r rx0 tx0 < <(transfer a wga "$PUB_B")
read -r brx0 btx0 < <(transfer b wgb "$PUB_A")
ip netns exec a ping -c 10 -i 0.05 -s 1000 -W 2 10.9.0.2 >/dev/null || fail "sized ping"
# Each ping is 1028 bytes of IP, padded to 1040, plus 32 bytes of header and tag, both ways;
# both ends count the same datagrams.
counts_match() {
  read -r rx1 tx1 < <(transfer a wga "$PUB_B")
  read -r brx1 btx1 < <(transfer b wgb "$PUB_A")
  [ $((tx1 - tx0)) -ge $((10 * 1072)) ] && [ $((rx1 - rx0)) -ge $((10 * 1072)) ] &&
    [ $((tx1 - tx0)) -lt $((10 * 1072 + 1000)) ] &&
    [ $((tx1 - tx0)) = $((brx1 - brx0)) ] && [ $((rx1 - rx0)) = $((btx1 - btx0)) ]
}
for _ in $(seq 50); do counts_match && break; sleep 0.1; done
counts_match || fail "transfer: engine rx $((rx1 - rx0)) tx $((tx1 - tx0)), wireguard-go rx $((brx1 - brx0)) tx $((btx1 - btx0))"

echo "-- showconf and setconf round trip"
ip netns exec a wg showconf wga > "$WORK/a.conf"
grep -q "^PrivateKey = $(cat "$WORK/key-a")$" "$WORK/a.conf" || fail "showconf lacks the private key"
grep -q "^ListenPort = 51820$" "$WORK/a.conf" || fail "showconf lacks the port"
grep -q "^AllowedIPs = 10.9.0.2/32, fd09::2/128$" "$WORK/a.conf" || fail "showconf allowed IPs: $(cat "$WORK/a.conf")"
ip netns exec a wg setconf wga "$WORK/a.conf" || fail "setconf of showconf's output"
ip netns exec a wg showconf wga > "$WORK/a2.conf"
diff "$WORK/a.conf" "$WORK/a2.conf" || fail "setconf changed the configuration"

echo "-- a peer removed and re-added; wireguard-go starts the handshake"
ip netns exec a wg set wga peer "$PUB_B" remove
[ -z "$(ip netns exec a wg show wga peers)" ] || fail "peer still listed after removal"
ping_ok a 10.9.0.2 && fail "traffic flows to a removed peer"
ip netns exec b wg set wgb peer "$PUB_A" remove
ip netns exec a wg set wga peer "$PUB_B" allowed-ips 10.9.0.2/32,fd09::2/128
ip netns exec b wg set wgb peer "$PUB_A" allowed-ips 10.9.0.1/32,fd09::1/128 endpoint 192.168.50.1:51820
[ "$(latest_handshake a wga "$PUB_B")" = 0 ] || fail "re-added peer kept its old handshake"
ip netns exec b ping -c 3 -i 0.2 -W 2 10.9.0.1 || fail "ping after re-adding, started by wireguard-go"
ip netns exec a wg show wga endpoints | grep -q "192.168.50.2:51821" || fail "engine did not learn the endpoint"

echo "-- the engine's outer traffic over IPv6"
ip netns exec a wg set wga peer "$PUB_B" endpoint "[fd50::2]:51821"
ip netns exec b wg set wgb peer "$PUB_A" endpoint "[fd50::1]:51820"
ip netns exec a ping -c 3 -i 0.2 -W 2 10.9.0.2 || fail "ping over an IPv6 endpoint"
ip netns exec b wg show wgb endpoints | grep -q "\[fd50::1\]:51820" || fail "wireguard-go does not see the IPv6 endpoint"
echo PASS

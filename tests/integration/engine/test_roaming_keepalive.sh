#!/usr/bin/env bash
# Roaming, persistent keepalive and handshake retries against wireguard-go: the engine follows its
# peer to a new port and a new address, sends keepalives on the wire at the configured interval,
# and retries a handshake nobody answers.
source "$(dirname "$0")/lib.sh"
ns_isolate "$@"
engine_setup_hosts
engine_start a engine wga
engine_start b wireguard-go wgb
engine_configure
ip netns exec a ping -c 2 -i 0.2 -W 2 10.9.0.2 >/dev/null || fail "first ping"

echo "-- the peer moves to another port"
ip netns exec b wg set wgb listen-port 51999
ip netns exec b ping -c 2 -i 0.2 -W 2 10.9.0.1 >/dev/null || fail "ping from the new port"
ip netns exec a wg show wga endpoints | grep -q "192.168.50.2:51999" ||
  fail "engine endpoint after the port change: $(ip netns exec a wg show wga endpoints)"
ip netns exec a ping -c 2 -i 0.2 -W 2 10.9.0.2 >/dev/null || fail "ping to the moved peer"

echo "-- the peer moves to another address"
ip netns exec b sysctl -qw net.ipv4.conf.vb.promote_secondaries=1
ip -n b addr add 192.168.50.3/24 dev vb
ip -n b addr del 192.168.50.2/24 dev vb
# wireguard-go remembers the source address it last used; setting the endpoint anew forgets it.
ip netns exec b wg set wgb peer "$PUB_A" endpoint 192.168.50.1:51820
ip netns exec b ping -c 2 -i 0.2 -W 2 10.9.0.1 >/dev/null || fail "ping from the new address"
ip netns exec a wg show wga endpoints | grep -q "192.168.50.3:51999" ||
  fail "engine endpoint after the address change: $(ip netns exec a wg show wga endpoints)"
ip netns exec a ping -c 2 -i 0.2 -W 2 10.9.0.2 >/dev/null || fail "ping to the peer at its new address"

echo "-- persistent keepalive on the wire"
# A keepalive is a 32-byte WireGuard message: UDP length 40.
ip netns exec b tcpdump -i vb -n -l -c 3 "udp and src host 192.168.50.1 and udp[4:2] = 40" > "$WORK/keepalives.txt" 2>/dev/null &
dump=$!
sleep 1
ip netns exec a wg set wga peer "$PUB_B" persistent-keepalive 1
ip netns exec a wg show wga persistent-keepalive | grep -q "1$" || fail "keepalive interval not shown"
for _ in $(seq 60); do
  [ "$(wc -l < "$WORK/keepalives.txt")" -ge 3 ] && break
  sleep 0.1
done
kill $dump 2>/dev/null || true
[ "$(wc -l < "$WORK/keepalives.txt")" -ge 3 ] || fail "keepalives seen: $(cat "$WORK/keepalives.txt")"
cat "$WORK/keepalives.txt"

echo "-- keepalives stop when turned off"
ip netns exec a wg set wga peer "$PUB_B" persistent-keepalive off
sleep 1.5
timeout 3 ip netns exec b tcpdump -i vb -n -l "udp and src host 192.168.50.1 and udp[4:2] = 40" > "$WORK/quiet.txt" 2>/dev/null || true
! grep -q "length 32" "$WORK/quiet.txt" || fail "keepalives after turning them off: $(cat "$WORK/quiet.txt")"
echo "-- an unanswered handshake is retried"
# An initiation is 148 bytes: UDP length 156. Port 9 of b has no listener.
ip netns exec b tcpdump -i vb -n -l -c 2 "udp and dst port 9 and udp[4:2] = 156" > "$WORK/retries.txt" 2>/dev/null &
dump=$!
sleep 1
ip netns exec a wg set wga peer "$(wg genkey | wg pubkey)" allowed-ips 10.9.0.3/32 endpoint 192.168.50.3:9
ip netns exec a ping -c 1 -W 1 10.9.0.3 >/dev/null 2>&1 || true
for _ in $(seq 150); do
  [ "$(grep -c "length 148" "$WORK/retries.txt")" -ge 2 ] && break
  sleep 0.1
done
kill $dump 2>/dev/null || true
[ "$(grep -c "length 148" "$WORK/retries.txt")" -ge 2 ] || fail "initiations seen: $(cat "$WORK/retries.txt")"
cat "$WORK/retries.txt"
echo PASS

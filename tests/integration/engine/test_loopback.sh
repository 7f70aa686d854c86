#!/usr/bin/env bash
# The engine answers on every local address, loopback included (the WebSocket relay hands its
# datagrams to 127.0.0.1): wireguard-go on the same host completes handshakes with it over
# 127.0.0.1 and ::1, started by persistent keepalives, with the fwmark set on the engine.
source "$(dirname "$0")/lib.sh"
ns_isolate "$@"
engine_setup_hosts
engine_start a engine wga
engine_start a wireguard-go wgc
(umask 077; wg genkey > "$WORK/key-c")
PUB_C=$(wg pubkey < "$WORK/key-c")

ip netns exec a wg set wga private-key "$WORK/key-a" listen-port 51820 fwmark 0x51 peer "$PUB_C" allowed-ips 10.7.0.3/32
ip netns exec a wg set wgc private-key "$WORK/key-c" listen-port 51822 \
  peer "$PUB_A" allowed-ips 10.7.0.1/32 endpoint 127.0.0.1:51820 persistent-keepalive 1
ip -n a link set wga up
ip -n a link set wgc up
ns_wait_for 10 sh -c "ip netns exec a wg show wga latest-handshakes | awk '{ exit \$2 == 0 }'"
ip netns exec a wg show wga endpoints | grep -q "127.0.0.1:51822" || fail "endpoint over IPv4 loopback"

ip netns exec a wg set wgc peer "$PUB_A" endpoint "[::1]:51820"
ns_wait_for 10 sh -c "ip netns exec a wg show wga endpoints | grep -q '\[::1\]:51822'"
ip netns exec a wg show wga fwmark | grep -q 0x51 || fail "fwmark not kept"
[ "$(ip netns exec a ss -ulne | grep -c ':51820 .*fwmark:0x51')" = 2 ] || fail "sockets without the fwmark: $(ip netns exec a ss -ulne)"
echo PASS

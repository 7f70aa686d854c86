#!/usr/bin/env bash
# Cookies with wireguard-go: while a flood of initiations from another host keeps the engine under
# load, wireguard-go's initiation is met with a cookie reply; wireguard-go opens it, sends its next
# initiation with mac2, and the engine accepts that and completes the handshake, load or not.
source "$(dirname "$0")/lib.sh"
ns_isolate "$@"
engine_setup_hosts
engine_start a engine wga
engine_start b wireguard-go wgb
engine_configure
ip -n b addr add 192.168.50.3/24 dev vb  # the flood's own source, apart from wireguard-go's

ip netns exec a tcpdump -i va -n -U -w "$WORK/peer.pcap" "udp and host 192.168.50.2 and port 51821" 2>/dev/null &
echo $! > "$WORK/tcpdump.pid"
sleep 1

flood_seconds=20
ip netns exec b python3 - "$PUB_A" "$flood_seconds" "$WORK/loaded" <<'PY' &
import base64, hashlib, os, socket, struct, sys, time
mac1_key = hashlib.blake2s(b'mac1----' + base64.b64decode(sys.argv[1])).digest()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('192.168.50.3', 0))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # only the first cookie reply is read
end = time.monotonic() + float(sys.argv[2])
loaded = False
while time.monotonic() < end:
    # Bursts deep enough to fill the engine's handshake queue again and again.
    for _ in range(400):
        message = struct.pack('<I', 1) + os.urandom(112)
        message += hashlib.blake2s(message, key=mac1_key, digest_size=16).digest() + bytes(16)
        s.sendto(message, ('192.168.50.1', 51820))
    if not loaded:
        # The first cookie reply says the engine is under load: wireguard-go may start.
        s.settimeout(0.05)
        try:
            loaded = s.recv(100)[:1] == b'\x03'
        except socket.timeout:
            pass
        if loaded:
            open(sys.argv[3], 'w').close()
    time.sleep(0.05)
PY
flood=$!
ns_wait_for 10 test -e "$WORK/loaded"

# wireguard-go's first initiation meets the load; its retry carries the cookie (about 5 s later).
started=$SECONDS
ip netns exec b ping -c 1 -W 1 10.9.0.1 >/dev/null 2>&1 || true
ns_wait_for 15 ping_ok b 10.9.0.1
took=$((SECONDS - started))
kill -0 "$flood" 2>/dev/null || fail "the flood ended before the handshake, so the load was not tested"
kill "$flood" 2>/dev/null || true

# The capture as it grows: cookie replies to wireguard-go, and its initiations with and without mac2.
cat > "$WORK/exchange.py" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
link = struct.unpack('<I', data[20:24])[0]
offset, cookies, plain, with_mac2 = 24, 0, 0, 0
while offset + 16 <= len(data):
    length = struct.unpack('<I', data[offset + 8:offset + 12])[0]
    frame = data[offset + 16:offset + 16 + length]
    offset += 16 + length
    frame = frame[14:] if link == 1 else frame[16:]
    ihl = (frame[0] & 15) * 4
    source = frame[12:16]
    payload = frame[ihl + 8:]
    if payload[:1] == b'\x03' and len(payload) == 64 and source == bytes([192, 168, 50, 1]):
        cookies += 1
    if payload[:1] == b'\x01' and len(payload) == 148 and source == bytes([192, 168, 50, 2]):
        if payload[132:] == bytes(16):
            plain += 1
        else:
            with_mac2 += 1
print(f"cookie replies to wireguard-go: {cookies}; its initiations without mac2: {plain}, with mac2: {with_mac2}")
sys.exit(0 if cookies >= 1 and plain >= 1 and with_mac2 >= 1 else 1)
PY
# The capture is written as it is read off the socket, which a loaded machine may delay.
ns_wait_for 20 python3 "$WORK/exchange.py" "$WORK/peer.pcap"
python3 "$WORK/exchange.py" "$WORK/peer.pcap"
echo "PASS: handshake under load after $took s, by way of a cookie"

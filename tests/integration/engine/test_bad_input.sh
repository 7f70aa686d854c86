#!/usr/bin/env bash
# Hostile datagrams at the engine: truncated, random, replayed and wrongly authenticated packets
# are dropped without changing its state, and a flood of initiations is answered with cookie
# replies; the tunnel to wireguard-go keeps working throughout.
source "$(dirname "$0")/lib.sh"
ns_isolate "$@"
engine_setup_hosts
engine_start a engine wga
engine_start b wireguard-go wgb
engine_configure

# Capture some of wireguard-go's transport packets to the engine for replaying.
ip netns exec b tcpdump -i vb -n -U -c 6 -w "$WORK/data.pcap" \
  "udp and dst host 192.168.50.1 and dst port 51820 and greater 100" 2>/dev/null &
dump=$!
sleep 1
ip netns exec b ping -c 6 -i 0.1 -W 2 10.9.0.1 >/dev/null || fail "first ping"
wait $dump || true
handshake=$(latest_handshake a wga "$PUB_B")
# wireguard-go's own passive keepalive may arrive meanwhile (32 bytes, UDP length 40); it counts.
ip netns exec a tcpdump -i va -n -l "udp and src host 192.168.50.2 and src port 51821 and udp[4:2] = 40" \
  > "$WORK/keepalives.txt" 2>/dev/null &
keepalive_dump=$!
sleep 1
read -r rx0 tx0 < <(transfer a wga "$PUB_B")

ip netns exec b python3 - "$WORK/data.pcap" "$PUB_A" <<'PY' || fail "sending hostile datagrams"
import base64, hashlib, os, random, socket, struct, sys
frames = []
data = open(sys.argv[1], 'rb').read()
link = struct.unpack('<I', data[20:24])[0]
offset = 24
while offset + 16 <= len(data):
    length = struct.unpack('<I', data[offset + 8:offset + 12])[0]
    frame = data[offset + 16:offset + 16 + length]
    offset += 16 + length
    frame = frame[14:] if link == 1 else frame[16:]  # Ethernet or Linux cooked capture
    ihl = (frame[0] & 15) * 4
    frames.append(frame[ihl + 8:])
assert len(frames) >= 3, f"captured {len(frames)} packets"
target = ('192.168.50.1', 51820)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('192.168.50.2', 0))  # another source port: a roaming attempt if anything were accepted
random.seed(1)
for packet in frames:  # replayed
    s.sendto(packet, target)
for packet in frames:  # wrongly authenticated
    bad = bytearray(packet); bad[-1] ^= 1
    s.sendto(bytes(bad), target)
    bad = bytearray(packet); bad[20] ^= 0x80
    s.sendto(bytes(bad), target)
for packet in frames:  # truncated
    for cut in (0, 1, 4, 15, 16, 31, 32, len(packet) - 1):
        s.sendto(packet[:cut], target)
for kind, size in ((1, 148), (2, 92), (3, 64), (4, 32), (4, 100), (5, 148), (0x0101, 148)):
    for n in (size - 1, size, size + 1):
        for _ in range(20):
            s.sendto(struct.pack('<I', kind) + os.urandom(max(n - 4, 0)), target)
for _ in range(500):
    s.sendto(os.urandom(random.randrange(0, 1500)), target)

# A flood of initiations with a valid mac1 must be met with cookie replies.
public = base64.b64decode(sys.argv[2])
mac1_key = hashlib.blake2s(b'mac1----' + public).digest()
cookies = 0
s.setblocking(False)
for _ in range(3000):
    message = struct.pack('<I', 1) + os.urandom(112)
    message += hashlib.blake2s(message, key=mac1_key, digest_size=16).digest() + bytes(16)
    s.sendto(message, target)
    try:
        while True:
            reply = s.recv(100)
            cookies += len(reply) == 64 and reply[0] == 3
    except BlockingIOError:
        pass
s.settimeout(2)
try:
    while True:
        reply = s.recv(100)
        cookies += len(reply) == 64 and reply[0] == 3
except socket.timeout:
    pass
print(f"cookie replies: {cookies}")
assert cookies > 0, "no cookie replies under load"
PY

[ "$(latest_handshake a wga "$PUB_B")" = "$handshake" ] || fail "hostile packets changed the handshake time"
ip netns exec a wg show wga endpoints | grep -q "192.168.50.2:51821" ||
  fail "hostile packets moved the endpoint: $(ip netns exec a wg show wga endpoints)"
read -r rx1 tx1 < <(transfer a wga "$PUB_B")
sleep 0.5
kill $keepalive_dump 2>/dev/null || true
keepalives=$(grep -c "length 32" "$WORK/keepalives.txt" || true)
# The capture ran a little longer than the count was read: some of its keepalives may be uncounted.
grown=$((rx1 - rx0))
[ $((grown % 32)) = 0 ] && [ $((grown / 32)) -le "$keepalives" ] ||
  fail "hostile packets counted as received: $rx0 -> $rx1 with $keepalives keepalives from the peer"
ip netns exec b ping -c 3 -i 0.2 -W 2 10.9.0.1 >/dev/null || fail "ping after the hostile packets"
ip netns exec a ping -c 3 -i 0.2 -W 2 10.9.0.2 >/dev/null || fail "ping from the engine afterwards"
echo PASS

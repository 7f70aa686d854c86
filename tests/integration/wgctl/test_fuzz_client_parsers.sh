#!/usr/bin/env bash
# Builds the configuration client's libFuzzer targets and runs each for a while: the reader of
# control-socket answers and the reader of WireGuard netlink answers. clang 14 cannot compile
# std::expected of libstdc++ 12, so g++ builds them with ASan + UBSan and comparison tracing, and
# they link clang's libFuzzer runtime, which steers by the traced comparisons (value profile).
# QUORVEL_FUZZ_SECONDS sets the time per target (default 15).
set -euo pipefail
SOURCE="${QUORVEL_SOURCE_DIR:?QUORVEL_SOURCE_DIR is not set}"
FUZZER=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | tail -n 1)
[ -n "$FUZZER" ] || { echo "SKIP: clang's libFuzzer runtime is not installed"; exit 0; }
SECONDS_PER_TARGET=${QUORVEL_FUZZ_SECONDS:-15}
WORK=$(mktemp -d /tmp/quorvel-fuzz.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

FLAGS=(-std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined
  -fsanitize-coverage=trace-cmp -I"$SOURCE/src")
objects=()
for source in wgctl/uapi wgctl/address wgctl/kernel netlink/message netlink/error netlink/genl \
  netlink/socket util/key util/ip; do
  object="$WORK/${source//\//_}.o"
  g++ "${FLAGS[@]}" -c "$SOURCE/src/$source.cpp" -o "$object"
  objects+=("$object")
done
build() {  # build NAME
  g++ "${FLAGS[@]}" "$SOURCE/tests/integration/wgctl/fuzz/$1.cpp" "${objects[@]}" "$FUZZER" \
    -lmnl -lfmt -lcrypto -o "$WORK/$1"
}
build fuzz_uapi_answer
build fuzz_netlink_answer

mkdir -p "$WORK/uapi" "$WORK/netlink"
printf 'private_key=%064x\nlisten_port=51820\nfwmark=7\npublic_key=%064x\npreshared_key=%064x\nprotocol_version=1\nendpoint=[fd00::1]:5\nlast_handshake_time_sec=1\nlast_handshake_time_nsec=2\ntx_bytes=3\nrx_bytes=4\npersistent_keepalive_interval=25\nallowed_ip=10.0.0.0/8\nallowed_ip=::/0\nerrno=0\n\n' 1 2 3 \
  >"$WORK/uapi/get"
printf 'errno=22\n\n' >"$WORK/uapi/set"
# A GET answer: netlink and generic headers, then the device name, a port and one peer with a key,
# an IPv4 endpoint and one allowed IP.
python3 - "$WORK/netlink/get" <<'PY'
import struct, sys
def attr(t, p):
    b = struct.pack('<HH', 4 + len(p), t) + p
    return b + b'\0' * (-len(b) % 4)
allowed = attr(0x8000, attr(1, struct.pack('<H', 2)) + attr(2, bytes([10, 0, 0, 1])) + attr(3, b'\x20'))
peer = attr(0x8000, attr(1, b'\x02' * 32) + attr(4, struct.pack('<HH4s8x', 2, 0x6cca, bytes([192, 0, 2, 1])))
            + attr(6, struct.pack('<qq', 1, 2)) + attr(7, struct.pack('<Q', 3)) + attr(0x8009, allowed))
body = bytes([0, 1, 0, 0]) + attr(2, b'wg0\0') + attr(6, struct.pack('<H', 51820)) + attr(0x8008, peer)
open(sys.argv[1], 'wb').write(struct.pack('<IHHII', 16 + len(body), 0x1a, 2, 0, 0) + body)
PY

run() {  # run NAME CORPUS: a fault found fails the test with the fuzzer's report
  if ! "$WORK/$1" -max_total_time="$SECONDS_PER_TARGET" -use_value_profile=1 -print_final_stats=1 "$2" \
    >"$WORK/$1.log" 2>&1; then
    tail -60 "$WORK/$1.log"
    echo "FAIL: $1 found a fault"
    exit 1
  fi
  echo "$1: $(grep -o 'number_of_executed_units: [0-9]*' "$WORK/$1.log") in $SECONDS_PER_TARGET s"
}
run fuzz_uapi_answer "$WORK/uapi"
run fuzz_netlink_answer "$WORK/netlink"
echo PASS

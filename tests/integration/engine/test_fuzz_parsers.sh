#!/usr/bin/env bash
# Builds the engine's libFuzzer targets with clang (ASan + UBSan) and runs each for a while:
# the "set=1" request parser and everything done with a datagram before its sender is known.
# QUORVEL_FUZZ_SECONDS sets the time per target (default 15).
set -euo pipefail
SOURCE="${QUORVEL_SOURCE_DIR:?QUORVEL_SOURCE_DIR is not set}"
command -v clang++ >/dev/null || { echo "SKIP: clang++ is not installed"; exit 0; }
SECONDS_PER_TARGET=${QUORVEL_FUZZ_SECONDS:-15}
WORK=$(mktemp -d /tmp/quorvel-fuzz.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

build() {  # build NAME SOURCES...
  local name=$1
  shift
  clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$SOURCE/src" "$SOURCE/tests/integration/engine/fuzz/$name.cpp" "${@/#/$SOURCE/src/engine/}" -lcrypto -o "$WORK/$name"
}
build fuzz_uapi_request uapi_protocol.cpp endpoint.cpp allowed_ips.cpp crypto.cpp
build fuzz_packets noise.cpp cookie.cpp crypto.cpp

mkdir -p "$WORK/uapi" "$WORK/packets"
printf 'private_key=%064x\nlisten_port=51820\nfwmark=0\nreplace_peers=true\npublic_key=%064x\npreshared_key=%064x\nendpoint=[fd00::1]:5\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/8\nallowed_ip=::/0\nprotocol_version=1\n' 1 2 3 \
  > "$WORK/uapi/setconf"
for type in 1 2 3 4; do
  head -c 148 /dev/urandom | python3 -c "import sys; d = bytearray(sys.stdin.buffer.read()); d[0:4] = ($type).to_bytes(4, 'little'); sys.stdout.buffer.write(d[:{1: 148, 2: 92, 3: 64, 4: 64}[$type]])" \
    > "$WORK/packets/type$type"
done

run() {  # run NAME CORPUS: a fault found fails the test with the fuzzer's report
  if ! "$WORK/$1" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 "$2" > "$WORK/$1.log" 2>&1; then
    tail -60 "$WORK/$1.log"
    echo "FAIL: $1 found a fault"
    exit 1
  fi
  echo "$1: $(grep -o 'number_of_executed_units: [0-9]*' "$WORK/$1.log") in $SECONDS_PER_TARGET s"
}
run fuzz_uapi_request "$WORK/uapi"
run fuzz_packets "$WORK/packets"
echo PASS

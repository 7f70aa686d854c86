#!/usr/bin/env bash
# Installs on Debian 12 what building and running the server need; with --tests, also what the
# tests, benchmarks and fuzzers need (Chromium, QEMU, pebble, wireguard-go and the rest), as
# ./scripts/test.sh does. Safe to run again: only missing packages are installed.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

# Building: compilers, CMake, and the libraries' headers (their run-time libraries come with them).
build=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libssl-dev libmnl-dev nlohmann-json3-dev libfmt-dev
  libqrencode-dev libpng-dev zlib1g-dev libnghttp2-dev liblzma-dev libzstd-dev libargon2-dev
)
# Running: the firewall tool and the certificate authorities that public-address discovery and
# automatic TLS trust.
run=(iptables ca-certificates)
tests=(
  git libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 kmod procps iputils-ping curl
  wireguard-tools wireguard-go iperf3 pebble zbar-tools nghttp2-client argon2
  chromium busybox tcpdump clang libclang-rt-14-dev clang-16 libclang-rt-16-dev python3
  qemu-system-x86 xz-utils zstd
  python3-h2 openssl prometheus
)

packages=("${build[@]}" "${run[@]}")
case ${1:-} in
  --tests) packages+=("${tests[@]}") ;;
  "") ;;
  *)
    echo "usage: install-deps.sh [--tests]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Node.js comes with the machine image; Debian's nodejs conflicts with it, so only fall back to it.
command -v npm >/dev/null || { apt-get update -qq; apt-get install -y -qq nodejs npm; }

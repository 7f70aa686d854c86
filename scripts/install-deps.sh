#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential cmake ninja-build pkg-config git
  libboost-dev libssl-dev libmnl-dev nlohmann-json3-dev libfmt-dev
  libqrencode-dev libpng-dev zlib1g-dev libnghttp2-dev liblzma-dev libzstd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 iptables kmod procps iputils-ping curl ca-certificates
  wireguard-tools wireguard-go iperf3 pebble zbar-tools nghttp2-client
  chromium busybox tcpdump clang libclang-rt-14-dev python3
  qemu-system-x86 xz-utils zstd
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Node.js comes with the machine image; Debian's nodejs conflicts with it, so only fall back to it.
command -v npm >/dev/null || { apt-get update -qq; apt-get install -y -qq nodejs npm; }

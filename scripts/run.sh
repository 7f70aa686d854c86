#!/usr/bin/env bash
# Builds the server and starts it in the foreground. Run as root; its files (conf/, quorvel.log)
# live beside the executable in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=OFF
cmake --build build -j "$(nproc)" --target quorvel
exec ./build/quorvel "$@"

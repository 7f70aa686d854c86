#!/usr/bin/env bash
# Builds the server and starts it in the foreground. Run as root; its files (conf/, quorvel.log)
# live beside the executable in build/. Installs only what building and running need (the tests'
# tools come with ./scripts/test.sh); the executable is built without debug information and
# stripped.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF \
  -DCMAKE_EXE_LINKER_FLAGS_RELEASE=-s
cmake --build build -j "$(nproc)" --target quorvel
exec ./build/quorvel "$@"

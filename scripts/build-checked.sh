#!/usr/bin/env bash
# Builds what the later stages of scripts/test.sh run: the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan), the engine's tests under ThreadSanitizer (build-tsan)
# and the fuzz harnesses (build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON -DQUORVEL_WWW=OFF
cmake --build build-asan -j "$jobs" --target unit_tests

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=thread -DQUORVEL_WWW=OFF
cmake --build build-tsan -j "$jobs" --target test_engine

./scripts/fuzz.sh -b

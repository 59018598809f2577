#!/usr/bin/env bash
# Builds everything and runs every test (unit, image checks, fuzz smoke runs,
# module tests, QEMU boots). Usage: scripts/test.sh [build-dir] [ctest args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
if [ "$(id -u)" -eq 0 ]; then bash "$root/scripts/setup.sh" >/dev/null; fi
# Every test group must be able to run: a missing tool fails the configure.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOOT_REQUIRE_ALL_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"

#!/usr/bin/env bash
# Builds everything and runs every test (unit, image checks, fuzz smoke runs,
# module tests, QEMU boots). Usage: see $usage below.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: scripts/test.sh [build-dir] [ctest args...]"
refuse() { printf 'test.sh: %s\n%s\n' "$1" "$usage" >&2; exit 2; }
case "${1:-}" in
  -h|--help)
    echo "Builds everything and runs every test (unit, image checks, fuzz smoke runs, modules, QEMU boots)."
    echo "$usage"
    echo "  build-dir      build folder (default: build/); a first argument starting with - is already a CTest argument"
    echo "  ctest args     passed to CTest, for instance -L unit or -R boot_roads"
    echo "Parallel jobs: CMAKE_BUILD_PARALLEL_LEVEL for the build, CTEST_PARALLEL_LEVEL for the tests (default: all processors)."
    exit 0 ;;
  -*) build=$root/build ;;
  *) build=${1:-$root/build}; shift || true ;;
esac
# The usual CMake and CTest variables choose fewer jobs on a shared machine.
job_count() {
  local name=$1 value=${!1:-}
  [ -n "$value" ] || { nproc; return; }
  [[ $value =~ ^[1-9][0-9]*$ ]] || refuse "$name must be a positive number of jobs, not \"$value\""
  echo "$value"
}
build_jobs=$(job_count CMAKE_BUILD_PARALLEL_LEVEL)
test_jobs=$(job_count CTEST_PARALLEL_LEVEL)
if [ "$(id -u)" -eq 0 ]; then bash "$root/scripts/setup.sh" >/dev/null; fi
# Every test group must be able to run: a missing tool fails the configure.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOOT_REQUIRE_ALL_TESTS=ON >/dev/null
cmake --build "$build" -j"$build_jobs"
cd "$build"
ctest --output-on-failure -j"$test_jobs" --timeout 600 "$@"

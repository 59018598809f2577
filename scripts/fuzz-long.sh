#!/usr/bin/env bash
# Runs every fuzz target for longer than CI does, one after the other, and
# ends with a table of each target's runs, peak memory and result.
# Usage: see $usage below.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
usage="usage: [JOBS=n] [BUILD_DIR=dir] scripts/fuzz-long.sh [seconds per target] [target...]"
refuse() { printf 'fuzz-long.sh: %s\n%s\n' "$1" "$usage" >&2; exit 2; }
case "${1:-}" in
  -h|--help)
    echo "Runs every fuzz target (or the ones named) for longer than CI does, then prints each target's runs, peak memory and result."
    echo "$usage"
    echo "  seconds   time per target, a positive whole number (default 600)"
    echo "  target    a fuzz target's name as in build/fuzz/ (for instance cmdline_scan); default: all of them"
    echo "  JOBS      parallel build jobs (default 6); BUILD_DIR: build folder (default build/)"
    exit 0 ;;
esac
secs=${1:-600}
shift || true
# libFuzzer reads a time limit it cannot parse as 0: no limit at all.
[[ $secs =~ ^[1-9][0-9]*$ ]] || refuse "the seconds per target must be a positive whole number, not \"$secs\""
[[ ${JOBS:-6} =~ ^[1-9][0-9]*$ ]] || refuse "JOBS must be a positive number of jobs, not \"$JOBS\""
for name in "$@"; do
  case $name in
    -*|*/*|"") refuse "\"$name\" is not a fuzz target's name" ;;
  esac
done
targets=("$@")
cmake -S "$root" -B "$build" -G Ninja >/dev/null || exit 1
if [ ${#targets[@]} -eq 0 ]; then
  cmake --build "$build" -j"${JOBS:-6}" || exit 1
else
  cmake --build "$build" -j"${JOBS:-6}" --target "${targets[@]/#/fuzz_}" || exit 1
fi
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$build"/fuzz/*; do
    [ -x "$f" ] && [ -f "$f" ] && targets+=("$(basename "$f")")
  done
fi
summary=()
failed=0
for name in "${targets[@]}"; do
  f=$build/fuzz/$name
  if [ ! -x "$f" ]; then
    summary+=("$(printf '%-20s %12s %10s  %s' "$name" - - "no such target")")
    failed=1
    continue
  fi
  mkdir -p "$build/fuzz/corpus_$name"
  log=$build/fuzz/long_$name.log
  echo "== $name ($secs s, log $log)"
  "$f" -max_total_time="$secs" -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz/${name}-" "$build/fuzz/corpus_$name" >"$log" 2>&1
  rc=$?
  # libFuzzer's last status line and its closing "Done N runs" line.
  runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
  [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$log" | tail -1)
  rss=$(sed -n 's/.* rss: \([0-9]*Mb\).*/\1/p' "$log" | tail -1)
  peak=$(sed -n 's/^stat::peak_rss_mb: *\([0-9]*\)/\1Mb/p' "$log" | tail -1)
  if [ $rc -eq 0 ]; then result=clean; else result="FAILED (exit $rc, see $log)"; failed=1; fi
  summary+=("$(printf '%-20s %12s %10s  %s' "$name" "${runs:-?}" "${peak:-${rss:-?}}" "$result")")
done
echo
printf '%-20s %12s %10s  %s\n' target runs "peak rss" result
printf '%s\n' "${summary[@]}"
exit $failed
